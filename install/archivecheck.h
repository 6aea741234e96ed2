#pragma once

#include <QString>

// The outcome of reading a package's central directory before it is unpacked.
struct ArchiveCheck
{
    enum class Verdict
    {
        Safe,   // every entry lands inside the target folder
        Unsafe, // `entryName` would land outside it; `reason` says how
        // `entryName` cannot be written on Windows under that name (a device name, a reserved
        // character, a trailing dot, a twin differing only in letter case); `reason` says why.
        // Refused on every platform, so that a package installs everywhere or nowhere.
        NotAllowedOnWindows,
        Unreadable, // the central directory could not be read; `reason` says why
    };

    Verdict verdict = Verdict::Unreadable;
    QString entryName;
    QString reason;
    int entryCount = 0;
    int fileCount = 0;         // entries that unpack to a file: not folders, not the folder itself
    quint64 declaredBytes = 0; // the sizes the central directory declares, added up

    bool isSafe() const { return verdict == Verdict::Safe; }
};

// Reads only the central directory of the ZIP file at `zipPath` (no entry data is
// decompressed, nothing is written) and tells whether unpacking it below a folder could
// place anything outside that folder, or hold a name Windows cannot write (the rules of
// entryname.h, shared with the publishing tool). The first offending entry in directory order
// is reported.
ArchiveCheck checkArchive(const QString &zipPath);

// True when one "/"-separated component of the name is longer than a file system takes:
// 255 bytes of the encoded name on the usual Unix file systems, 255 UTF-16 units on
// Windows. Such a name would be cut short or refused by the system half-way through.
bool hasOverlongComponent(const QString &entryName);

// True when the entry's external attributes carry a Unix mode of a symbolic link: the
// unpacking library recreates such an entry as a real link, and later entries are then
// written through it.
bool isLinkEntry(quint32 externalAttributes);
