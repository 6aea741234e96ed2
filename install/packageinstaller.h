#pragma once

#include "updatetask.h"

#include <QString>

class QObject;

// Installs the package that a module's download produced, by the suffix of its file name:
// an installer program (".exe", any letter case) is started and the application asked to
// quit as soon as the start has succeeded or failed (a failed start is logged with the
// module's address); a ZIP archive (".zip", any letter case) is checked, unpacked into
// `userModulePath`, its module's file times refreshed, the package deleted and the new version
// recorded in `row` (and, for "jetrt", in the "core" row of `tasks` as well); anything else is
// left alone. A full update also removes the files that the module's previous version installed
// and this one lacks (see InstalledFiles), and nothing else. The archive is unpacked into a staging
// folder and moved in only when complete (see StagedInstall): a failure leaves the module folder as
// it was, and the journal of a successful install stays until the caller has written the ledger and
// calls StagedInstall::forgetCompleted(). The result says how it went and, unless the package was
// installed, why; a failure is also logged here, once, in one warning with the module's address
// and the package path. Nothing here stops the caller, which moves on to the next module
// afterwards in every case.
//
// `row` must be an element of `tasks` reached through non-const access (as findTaskByUrl
// hands it out), so that writing its version changes `tasks` and no list sharing its data.
// The installer is started as a process of its own that no object owns, so it outlives the
// caller and the loader; `installerParent` is no longer needed for it.
enum class PackageInstallResult
{
    Installed,         // a ZIP archive was unpacked and its version recorded in `row`
    NotInstalled,      // an installer was started, the kind was unknown, or the attempt failed
                       // for a reason that may pass (the disk, a missing file, a damaged read)
    RefusedForContent, // the archive itself cannot be installed anywhere: an entry that would
                       // escape, a name Windows does not allow, no files at all
};
struct PackageInstallation
{
    PackageInstallResult result = PackageInstallResult::NotInstalled;
    // Why it was not installed, readable (the logged warning, or the unknown kind); empty after
    // an install and after an installer's successful start.
    QString reason;
};
PackageInstallation installPackage(UpdateTaskList &tasks, UpdateTask &row,
                                   const QString &packagePath, const QString &latestVersion,
                                   const QString &userModulePath, QObject *installerParent);

// The lower-cased text after the last "." of the file name of `packagePath`; empty when the
// file name has no dot.
QString packageSuffix(const QString &packagePath);
