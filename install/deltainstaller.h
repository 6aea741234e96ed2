#pragma once

#include "updatetask.h"

#include <QString>

// How installing a downloaded delta package ended, for the pipeline: an applied delta counts
// as an installed package; a refused one changed nothing and the full package is to be fetched
// instead; an interrupted one was committed but not finished, which the next start finishes
// and records, as it does for a full package.
enum class DeltaInstallResult
{
    Installed,
    FetchFullPackage,
    Interrupted,
};

// Applies the delta at `deltaPath`, which turns `row`'s recorded version into `latestVersion`,
// to its module folder below `userModulePath`. On success the module's file times are
// refreshed, the delta deleted and the new version recorded exactly as for a full package
// (for "jetrt" in the "core" row too). Whatever the outcome the log says it, once, and the result
// carries the same reason; a refused delta is deleted: it is of no further use.
struct DeltaInstallation
{
    DeltaInstallResult result = DeltaInstallResult::Interrupted;
    QString reason; // why it was not installed, readable; empty after an install
};
DeltaInstallation installDeltaPackage(UpdateTaskList &tasks, UpdateTask &row,
                                      const QString &deltaPath, const QString &latestVersion,
                                      const QString &userModulePath);
