#include "deltainstaller.h"

#include "deltaapplier.h"
#include "installcompletion.h"
#include "logcategories.h"
#include "stagedinstall.h"

#include <QDebug>
#include <QFile>

DeltaInstallation installDeltaPackage(UpdateTaskList &tasks, UpdateTask &row,
                                      const QString &deltaPath, const QString &latestVersion,
                                      const QString &userModulePath)
{
    Q_ASSERT(&row >= tasks.constData() && &row < tasks.constData() + tasks.size());

    qCDebug(lcInstall) << "下载完成" << row.url << "增量包:" << deltaPath << "从" << row.version
                       << "到" << latestVersion;
    // One staging and journal serve deltas and full packages: a start after a kill finishes
    // either and records the versions the journal names.
    StagedInstall staging(userModulePath, row.id);
    recordInstallVersions(staging, tasks, row, deltaPath, latestVersion);
    const DeltaApplication applied =
        applyDelta(deltaPath, userModulePath, row.id, row.version, latestVersion, staging);
    if (!applied.applied()) {
        const bool refused = applied.outcome == DeltaApplication::Outcome::Refused;
        const QString reason = logLine(refused ? "增量包无法使用，改为下载完整安装包"
                                               : "增量包未能完成，下次启动时完成",
                                       row.url, applied.reason);
        qCWarning(lcInstall).noquote() << reason;
        if (refused)
            QFile::remove(deltaPath);
        return {refused ? DeltaInstallResult::FetchFullPackage : DeltaInstallResult::Interrupted,
                reason};
    }
    qCDebug(lcInstall) << "成功应用增量包" << applied.produced << "个文件，删除" << applied.removed
                       << "个文件到" << userModulePath;

    // As after a full package.
    completeInstall(staging, tasks, row, deltaPath, latestVersion, userModulePath);
    return {DeltaInstallResult::Installed, QString()};
}
