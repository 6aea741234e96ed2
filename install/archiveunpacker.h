#pragma once

#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

// What unpacking a ZIP file into a folder did.
struct UnpackResult
{
    bool ok = false;
    QString error; // why it failed, for the log
    // The entries the unpacking library lists as extracted: every entry but one naming the
    // folder itself, folders and repeated names included.
    int extractedCount = 0;
    // Folder entries that carry permissions, to be given to the folders where they end up.
    QList<QPair<QString, QFile::Permissions>> folderPermissions;
};

// Unpacks every entry of the ZIP file at `zipPath` below `folder`, with up to `threads`
// readers of the archive at once (0: one per core, at most eight), each with its own handle.
// Files get the permissions their entry carries; a name that appears twice ends up with the
// later entry's content. Every entry is checked as it is inflated: its size must be exactly
// the one the central directory declares (an entry that yields more is refused before the
// surplus is written) and its checksum must match. On failure the folder may hold part of
// the files; the caller discards it. The names must have passed checkArchive().
UnpackResult unpackArchive(const QString &zipPath, const QString &folder, int threads = 0);
