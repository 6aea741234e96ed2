#include "deltainstaller.h"

#include "deltaapplier.h"
#include "fileutils.h"
#include "moduletable.h"
#include "stagedinstall.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

DeltaInstallResult installDeltaPackage(UpdateTaskList &tasks, UpdateTask &row,
                                       const QString &deltaPath, const QString &latestVersion,
                                       const QString &userModulePath)
{
    Q_ASSERT(&row >= tasks.constData() && &row < tasks.constData() + tasks.size());

    qDebug() << "下载完成" << row.url << "增量包:" << deltaPath << "从" << row.version << "到"
             << latestVersion;
    // One staging and journal serve deltas and full packages: a start after a kill finishes
    // either and records the versions the journal names.
    StagedInstall staging(userModulePath, row.id);
    staging.setConsumedFile(QFileInfo(deltaPath).absoluteFilePath());
    staging.addRecord(row.id, latestVersion);
    if (row.id == QLatin1String("jetrt") && findTaskById(tasks, QStringLiteral("core")))
        staging.addRecord(QStringLiteral("core"), latestVersion);
    const DeltaApplication applied =
        applyDelta(deltaPath, userModulePath, row.id, row.version, latestVersion, staging);
    if (applied.outcome == DeltaApplication::Outcome::Refused) {
        qWarning() << "增量包无法使用，改为下载完整安装包" << row.url << applied.reason;
        QFile::remove(deltaPath);
        return DeltaInstallResult::FetchFullPackage;
    }
    if (applied.outcome == DeltaApplication::Outcome::Interrupted) {
        qWarning() << "增量包未能完成，下次启动时完成" << row.url << applied.reason;
        return DeltaInstallResult::Interrupted;
    }
    qDebug() << "成功应用增量包" << applied.produced << "个文件，删除" << applied.removed
             << "个文件到" << userModulePath;

    // As after a full package: the core module's time refresh walks the runtime folder.
    const QString refreshFolder =
        row.id == QLatin1String("core") ? QStringLiteral("jetrt") : row.id;
    updateAllFilesTime(userModulePath + QLatin1Char('/') + refreshFolder,
                       QDateTime::currentDateTime());
    if (QFile::remove(deltaPath))
        qDebug() << "文件删除成功" << deltaPath;
    else
        qDebug() << "文件删除失败" << deltaPath;
    staging.finish();

    row.version = latestVersion;
    if (row.id == QLatin1String("jetrt")) {
        if (UpdateTask *core = findTaskById(tasks, QStringLiteral("core")))
            core->version = latestVersion;
    }
    qDebug() << "安装完成" << row.url << "文件:" << deltaPath << "版本:" << row.version;
    return DeltaInstallResult::Installed;
}
