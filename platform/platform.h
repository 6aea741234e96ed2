#pragma once

#include "attempt.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Where Windows and Linux differ, the loader asks here. Each side has its file
// (platform_win.cpp, platform_unix.cpp); what both share, and what tests on any system must
// reach (the Windows command-line quoting), is in platform.cpp.

// Lets a program that was just downloaded be started the way Windows starts it: there a
// saved ".exe" runs as it is, while on Unix a downloaded file carries no execute
// permission until it is given one. Done when the file can be started afterwards, else why not.
Attempt makeDownloadedProgramStartable(const QString &programPath);

// What tells a running process apart from a later one that got the same process id: the
// time the system says it started (ticks since boot on Linux, the creation time on Windows),
// never zero. Zero when no process with that id runs, when it has ended and waits to be
// reaped, or when this platform cannot tell.
quint64 processStartStamp(qint64 pid);

// The one text Windows hands a new process as its command line, built so that the program's
// C runtime (and CommandLineToArgvW) splits it back into exactly `program` and `arguments`:
// the program in quotes, with "/" turned into "\" (a Windows path holds no quote, and the
// first item is read up to the closing quote, backslashes and all); each argument as it is
// when it holds no space, tab, line break or quote and is not empty, otherwise in quotes,
// with every quote escaped by a backslash and the backslashes right before a quote or the
// closing quote doubled.
QString windowsCommandLine(const QString &program, const QStringList &arguments);

// Starts `program` with `arguments` as a process of its own that is not waited for and
// outlives the loader: on Linux in a session of its own, with no blocked signals; on Windows
// through the wide-character process start, so that no path or argument passes through an
// 8-bit code page, and a path without extension gets ".exe" as Windows adds it. Working folder
// and environment are the loader's. True when the program was started, its process id then in
// `pid` (when given); otherwise `error` (when given) says why.
bool startDetachedProgram(const QString &program, const QStringList &arguments, qint64 *pid,
                          QString *error);

// How a rename that replaces its target went.
struct FileMove
{
    bool ok = false;
    // Another process holds the file open without letting it be moved or deleted (Windows'
    // sharing and lock violations): the same move may well succeed a moment later.
    bool inUse = false;
    // What the system said, for the log; empty on success.
    QString error;
};

// Renames `from` to `to`, replacing a file there, as one step of the file system.
FileMove moveFileReplacing(const QString &from, const QString &to);

class QFile;

// Opens `path` (created when missing) for appending unbuffered writes into `file`, so that
// other processes may rename or delete it while it is open: Windows otherwise keeps an open
// file from being renamed, and a second loader writing the same log would stop the first from
// rotating it. On Linux a link at `path` is not followed (see FileLinks::openNotThroughLink).
bool openSharedForAppend(QFile &file, const QString &path);

// Where a local socket (QLocalServer) named `baseName` lives so that only this user's
// processes meet at it. Windows: a pipe of that name, whose access list the server restricts.
// Unix: the socket file in the user's runtime folder (XDG_RUNTIME_DIR, which only the user may
// enter) when there is one and the path fits a socket address; else the bare name, which Qt
// places in the temporary folder.
QString privateLocalSocketName(const QString &baseName);

// Lets whichever process asks next bring its window to the front. Windows grants the
// foreground only to the process the user interacted with last; elsewhere nothing to do.
void allowOtherProcessToTakeForeground();
// The length of one file or folder name as this system's file systems limit it: UTF-16 units
// on Windows, bytes of the encoded name on Unix.
qsizetype fileNameLength(const QString &name);
// Hands what the operating system holds of the open `file` to the disk, so that a record
// written after it cannot promise bytes a power cut would take away. False when the file is
// not open or the system refused.
bool syncFileToDisk(QFile &file);

// Gives the file the current time as its modification time without opening it for writing, so
// that also a file this process holds open for its lock can be refreshed. False when it cannot.
bool refreshFileTime(const QString &path);
