#pragma once

#include "attempt.h"

#include <QString>

// Which files of a download folder the loader saved itself: a package it saved under a name
// may be replaced by the next package of that name, any other file there is the user's and is
// never deleted or overwritten. A file counts as the loader's own only while its size and
// modification time are still those it had when it was saved.
namespace SavedPackages {

// The folder packages are saved in unless their owner names another: "Downloads" in the
// user's home folder.
QString defaultFolder();

// The record's file name inside the download folder.
QString recordName();

bool isOwn(const QString &folder, const QString &name);
// Adds `name` with the size and modification time the file at `renamedFrom` has now: the
// finished package, before it is renamed to `name` (a rename keeps both), so that no moment
// exists in which the package has its name but is not on record. Entries whose file is gone or
// changed are dropped, and the record file is removed when nothing is left in it. Not done,
// with the reason, when the record cannot be written.
Attempt remember(const QString &folder, const QString &name, const QString &renamedFrom);
// Drops entries whose file is gone or changed (a package the launcher has installed and
// deleted, say). Not done, with the reason, when the record cannot be written.
Attempt prune(const QString &folder);

} // namespace SavedPackages
