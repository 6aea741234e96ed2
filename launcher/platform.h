#pragma once

#include <QString>

class QProcess;

// Lets a program that was just downloaded be started the way Windows starts it: there a
// saved ".exe" runs as it is, while on Unix a downloaded file carries no execute
// permission until it is given one. Returns whether the file can be started afterwards.
bool makeDownloadedProgramStartable(const QString &programPath);

// Takes over a process object that must outlive every owner: it is never deleted (its
// destructor would end the program it started) but stays reachable until the process
// ends, so leak checkers do not count it as lost.
void keepProcessObjectForever(QProcess *process);
