#pragma once

#include "attempt.h"

#include <QString>
#include <QtGlobal>

// The record, beside the start-failure marker, of the application process the loader started
// last: its process id and its start stamp (platform.h), so that a later loader can tell
// whether that very process still runs. Everything read back is bounded and checked: the file
// lies in the user's folder, where anything may have written it.
namespace LaunchedApplication {

// "run.process" in the user module folder.
QString recordPath(const QString &userModulePath);

// Records process `pid`, started just now. Not done, with the reason, when it could not be
// recorded (the process has already gone, or the file could not be written); any earlier record
// is then removed.
Attempt record(const QString &userModulePath, qint64 pid);

// The process id of the recorded application when that same process still runs; 0 otherwise
// (no record, an unreadable one, a process that has ended, or an id now used by another).
qint64 runningProcess(const QString &userModulePath);

} // namespace LaunchedApplication
