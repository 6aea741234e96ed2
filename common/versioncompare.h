#pragma once

#include <QString>

// Whether version text x is strictly newer than version text y. Both are searched for
// "[v]major[.minor[.patch]][-label[number]]" anywhere in the text; missing parts count as 0,
// a version without a label is newer than the same numbers with one, and a text without
// any ASCII digit is never newer nor older than anything.
bool isNewerVersion(const QString &x, const QString &y);

// Whether a version text named by the update service may be recorded in the version ledger
// and acted on: it holds at least one ASCII digit (otherwise no version is ever newer than it,
// and the module would never be offered an update again), and neither a comma (the ledger's
// field separator) nor a line break or any other control character (which would start a
// ledger line of its own).
bool isRecordableVersion(const QString &version);
