#pragma once

#include <QFileInfo>
#include <QString>

// Links in the folders the loader keeps its own files in. Any program of the user can put a
// link where the loader keeps a file or folder of its own; followed, it would carry a write or
// a deletion to whatever it points at. Where a file or folder of ours should be, a link is
// foreign: it is removed itself (never what it points at), or the work there is refused.
namespace FileLinks {

// Whether `info` is a link itself, a dangling one included: a symbolic link, or a junction
// (which on Windows any user can make).
bool isLink(const QFileInfo &info);

// Makes sure no link stands at `path`: one that does is removed, never its target, and the
// removal is logged. False when a link is still there afterwards.
bool removeLink(const QString &path);

// Deletes the folder or file at `path` and everything below it without following any link: a
// link, at `path` or inside, is removed itself. True when nothing is left at `path`.
bool removeTree(const QString &path);

} // namespace FileLinks
