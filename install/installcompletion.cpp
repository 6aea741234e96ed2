#include "installcompletion.h"

#include "fileutils.h"
#include "logcategories.h"
#include "moduletable.h"
#include "stagedinstall.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

void recordInstallVersions(StagedInstall &staging, const UpdateTaskList &tasks,
                           const UpdateTask &row, const QString &packagePath,
                           const QString &latestVersion)
{
    staging.setConsumedFile(QFileInfo(packagePath).absoluteFilePath());
    staging.addRecord(row.id, latestVersion);
    if (row.id == QLatin1String("jetrt") && findTaskById(tasks, QStringLiteral("core")))
        staging.addRecord(QStringLiteral("core"), latestVersion);
}

void completeInstall(StagedInstall &staging, UpdateTaskList &tasks, UpdateTask &row,
                     const QString &packagePath, const QString &latestVersion,
                     const QString &userModulePath)
{
    Q_ASSERT(&row >= tasks.constData() && &row < tasks.constData() + tasks.size());

    const QString refreshFolder =
        row.id == QLatin1String("core") ? QStringLiteral("jetrt") : row.id;
    updateAllFilesTime(userModulePath + QLatin1Char('/') + refreshFolder,
                       QDateTime::currentDateTime());

    if (QFile::remove(packagePath))
        qCDebug(lcInstall) << "文件删除成功" << packagePath;
    else
        qCDebug(lcInstall) << "文件删除失败" << packagePath;
    staging.finish();

    row.version = latestVersion;
    // A runtime install records the same version for the core module.
    if (row.id == QLatin1String("jetrt")) {
        if (UpdateTask *core = findTaskById(tasks, QStringLiteral("core")))
            core->version = latestVersion;
    }
    qCDebug(lcInstall) << "安装完成" << row.url << "文件:" << packagePath << "版本:" << row.version;
}
