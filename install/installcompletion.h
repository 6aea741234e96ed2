#pragma once

#include "updatetask.h"

#include <QDebug>
#include <QString>

class StagedInstall;

// What a full package and a delta have in common once their files are staged: the versions the
// journal makes true, and the ending after the commit. Both kinds end the same way, so that the
// ledger, the file times and the log cannot tell which of them installed a module.

// Names in `staging` the package it consumes and the versions it makes true: `latestVersion` for
// `row`, and for "jetrt" for the "core" row of `tasks` as well, so that a start after a kill
// records them as the finished install would have.
void recordInstallVersions(StagedInstall &staging, const UpdateTaskList &tasks,
                           const UpdateTask &row, const QString &packagePath,
                           const QString &latestVersion);

// After a successful commit: refreshes the module's file times (the core module's refresh walks
// the runtime folder), deletes the package, clears the staging folder and records
// `latestVersion` in `row` (and, for "jetrt", in the "core" row of `tasks`), each step in the log.
// `row` must be an element of `tasks` reached through non-const access.
void completeInstall(StagedInstall &staging, UpdateTaskList &tasks, UpdateTask &row,
                     const QString &packagePath, const QString &latestVersion,
                     const QString &userModulePath);

// One line of the log as the toolkit's debug stream writes it: items separated by a space, text
// values in double quotes, so that a reason reads the same as the warnings beside it.
template <typename... Items>
QString logLine(const Items &...items)
{
    QString line;
    {
        QDebug stream(&line);
        (stream << ... << items);
    }
    if (line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    return line;
}
