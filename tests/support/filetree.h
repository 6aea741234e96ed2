#pragma once

#include <QMap>
#include <QString>

// Folder helpers for tests that prepare trees of files and check what an operation left.
namespace FileTree {

// Copies the folder `from` into `to` (created if missing), files with their permissions.
// Symbolic links are recreated as links. Returns false on the first failure.
bool copy(const QString &from, const QString &to);

// Everything below `root`, hidden entries included, as relative path -> description
// (kind, permissions, and for files a hash of the content; for links the target). Two equal
// snapshots mean nothing was added, removed, changed or re-permissioned.
QMap<QString, QString> snapshot(const QString &root);

} // namespace FileTree
