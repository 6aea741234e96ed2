#pragma once

#include <QString>

// Whether version text x is strictly newer than version text y. Both are searched for
// "[v]major[.minor[.patch]][-label[number]]" anywhere in the text; missing parts count as 0,
// a version without a label is newer than the same numbers with one, and a text without
// any ASCII digit is never newer nor older than anything.
bool isNewerVersion(const QString &x, const QString &y);
