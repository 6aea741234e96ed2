#pragma once

#include <QProcessEnvironment>

// Under AddressSanitizer with strict_string_checks, the X11 keyboard set-up of every xcb
// program is reported: libxkbcommon-x11 calls strndup on a name that is not NUL-terminated,
// which strndup allows. Children on a virtual X display run without that one check.
void allowXkbNames(QProcessEnvironment &env);
