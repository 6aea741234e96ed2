#pragma once

#include "attempt.h"

#include <QFileInfo>
#include <QIODevice>
#include <QString>

class QFile;
class QSaveFile;

// Links in the folders the loader keeps its own files in. Any program of the user can put a
// link where the loader keeps a file or folder of its own; followed, it would carry a write or
// a deletion to whatever it points at. Where a file or folder of ours should be, a link is
// foreign: it is removed itself (never what it points at), or the work there is refused.
namespace FileLinks {

// Whether `info` is a link itself, a dangling one included: a symbolic link, or a junction
// (which on Windows any user can make).
bool isLink(const QFileInfo &info);

// Makes sure no link stands at `path`: one that does is removed, never its target, and the
// removal is logged. Not done, with the reason, when a link is still there afterwards.
Attempt removeLink(const QString &path);

// Deletes the folder or file at `path` and everything below it without following any link: a
// link, at `path` or inside, is removed itself. Done when nothing is left at `path`; else the
// reason names the first thing that stayed.
Attempt removeTree(const QString &path);

// Opens `file` (its name set) in `mode` only when what stands at its name is a file of its own:
// a link is never followed, and neither is one planted between a check and the open. On Linux
// the name is opened with O_NOFOLLOW first, and the file Qt then opens must be that very file;
// a file to be written must have no second name (a hard link), and it is cut (Truncate, or
// WriteOnly alone) only once that is known. Elsewhere the name is checked right before the open.
// False, the refusal logged, when a link stands there or the file cannot be opened.
bool openNotThroughLink(QFile &file, QIODevice::OpenMode mode);

// Opens `file` for writing after removing a link at its name (see removeLink), and refuses
// (not done, with the reason; nothing written) when a link planted between that removal and the
// open would carry the saved file to the link's target: on Linux the save file's temporary copy
// must lie beside the name itself, elsewhere no link may stand at the name after the open.
Attempt openSaveFile(QSaveFile &file, QIODevice::OpenMode mode);

} // namespace FileLinks
