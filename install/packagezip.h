#pragma once

#include <QString>

class QuaZip;

// Opens `zip` (made over a file name or a device) for reading a package. Names without the
// archive's UTF-8 flag are read as UTF-8 on every system, never through the Windows ANSI code
// page, so that a package names the same files wherever it is checked, unpacked or applied.
// False, with `reason` saying why, when its central directory cannot be read.
bool openPackageZip(QuaZip &zip, QString *reason);
