#pragma once

#include <QString>
#include <QtGlobal>

class QProcess;

// Lets a program that was just downloaded be started the way Windows starts it: there a
// saved ".exe" runs as it is, while on Unix a downloaded file carries no execute
// permission until it is given one. Returns whether the file can be started afterwards.
bool makeDownloadedProgramStartable(const QString &programPath);

// Takes over a process object that must outlive every owner: it is never deleted (its
// destructor would end the program it started) but stays reachable until the process
// ends, so leak checkers do not count it as lost.
void keepProcessObjectForever(QProcess *process);

// What tells a running process apart from a later one that got the same process id: the
// time the system says it started (ticks since boot on Linux, the creation time on Windows),
// never zero. Zero when no process with that id runs, when it has ended and waits to be
// reaped, or when this platform cannot tell.
quint64 processStartStamp(qint64 pid);
