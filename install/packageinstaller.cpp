#include "packageinstaller.h"

#include "archivecheck.h"
#include "archiveunpacker.h"
#include "fileutils.h"
#include "installcompletion.h"
#include "installedfiles.h"
#include "platform.h"
#include "stagedinstall.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QStringList>

namespace {

const char PACKAGE_MISSING[] = "ZIP 文件不存在或不是有效文件";
const char PACKAGE_UNREADABLE[] = "ZIP 文件不可读";
const char TARGET_NOT_CREATED[] = "无法创建目标目录";
const char EXTRACTION_FAILED[] = "解压失败，ZIP 文件可能已损坏";
// Not the package's fault: another program holds a file of the module open.
const char FILE_IN_USE[] = "文件被其他程序占用，下次启动时完成安装";
const char NAME_NOT_ALLOWED[] = "文件名在 Windows 上不允许";

// Started and not waited for, as a process of its own: the installer takes over from the
// loader, which quits either way, once a failed start has left its line in the log.
void startInstaller(const QString &address, const QString &packagePath)
{
    makeDownloadedProgramStartable(packagePath);
    QString error;
    if (!startDetachedProgram(packagePath, QStringList(), nullptr, &error))
        qWarning() << "安装程序无法启动" << address << "文件:" << packagePath << "原因:" << error;
    QCoreApplication::quit();
}

// Says why the package of `row` was not installed, with its address, and hands back the error
// text of the attempt.
QString installFailure(const UpdateTask &row, const QString &packagePath, const char *errorText,
                       const QString &detail = QString())
{
    const QString text = QString::fromUtf8(errorText);
    if (detail.isEmpty())
        qWarning() << "安装失败" << row.url << "文件:" << packagePath << "原因:" << text;
    else
        qWarning() << "安装失败" << row.url << "文件:" << packagePath << "原因:" << text << detail;
    return text;
}

// Returns the error text of the attempt, empty after a successful installation; sets
// `refusedForContent` when the package itself, not the disk or the moment, is at fault.
QString installArchive(UpdateTaskList &tasks, UpdateTask &row, const QString &packagePath,
                       const QString &latestVersion, const QString &userModulePath,
                       bool *refusedForContent)
{
    const QFileInfo package(packagePath);
    if (!package.exists() || !package.isFile())
        return installFailure(row, packagePath, PACKAGE_MISSING);
    if (!package.isReadable())
        return installFailure(row, packagePath, PACKAGE_UNREADABLE);
    if (!ensureDirectoryExists(userModulePath))
        return installFailure(row, packagePath, TARGET_NOT_CREATED, userModulePath);

    // The unpacking library writes link entries as real links and later entries through
    // them, so a package is only unpacked when none of its entries can reach outside.
    const ArchiveCheck check = checkArchive(packagePath);
    if (check.verdict == ArchiveCheck::Verdict::Unsafe ||
        check.verdict == ArchiveCheck::Verdict::NotAllowedOnWindows) {
        qWarning() << "拒绝解压" << row.url << "文件:" << packagePath << "条目:" << check.entryName
                   << "原因:" << check.reason;
        *refusedForContent = true;
        return QString::fromUtf8(check.verdict == ArchiveCheck::Verdict::NotAllowedOnWindows
                                     ? NAME_NOT_ALLOWED
                                     : EXTRACTION_FAILED);
    }
    // The unpacking library lists folders among the extracted files, so an archive of
    // folders alone would pass for an installed module.
    if (!check.isSafe())
        return installFailure(row, packagePath, EXTRACTION_FAILED, check.reason);
    if (check.fileCount == 0) {
        *refusedForContent = true;
        return installFailure(row, packagePath, EXTRACTION_FAILED, QStringLiteral("no files"));
    }

    // The entries' declared sizes must fit, with room to spare, where they are unpacked; a
    // package that would fill the disk is refused before anything is written.
    quint64 needed = 0;
    qint64 available = 0;
    if (!hasRoomFor(userModulePath, check.declaredBytes, &needed, &available)) {
        qWarning() << "磁盘空间不足，拒绝解压" << row.url << "文件:" << packagePath << "需要"
                   << needed << "字节，可用" << available << "字节";
        return QString::fromUtf8(EXTRACTION_FAILED);
    }

    // Unpacked beside the modules first; the module folder changes only once every file is
    // written, by renames that a journal lets the next start finish after a kill.
    StagedInstall staging(userModulePath, row.id);
    if (!staging.begin()) {
        qWarning() << "解压失败" << row.url << "文件:" << packagePath << staging.errorString();
        return QString::fromUtf8(EXTRACTION_FAILED);
    }
    const UnpackResult unpacked = unpackArchive(packagePath, staging.stagingPath());
    if (!unpacked.ok || unpacked.extractedCount == 0) {
        qWarning() << "解压失败" << row.url << "文件:" << packagePath << unpacked.error;
        return QString::fromUtf8(EXTRACTION_FAILED);
    }
    for (const auto &[folder, permissions] : unpacked.folderPermissions)
        staging.setFolderPermissions(folder, permissions);
    // The new version's list goes in with its files, and what the previous version installed
    // and this one lacks goes out, so that the folder holds what a delta would have left.
    const QStringList installed = InstalledFiles::filesOfModule(staging.stagingPath(), row.id);
    QString listProblem;
    const std::optional<QStringList> previous =
        InstalledFiles::readList(userModulePath, row.id, &listProblem);
    if (!listProblem.isEmpty())
        qWarning() << "文件列表无效，不删除旧文件" << row.url << InstalledFiles::listName(row.id)
                   << listProblem;
    qsizetype removals = 0;
    if (previous) {
        for (const QString &file :
             InstalledFiles::droppedFiles(userModulePath, *previous, installed)) {
            // A folder of the new version in its place is for the commit to judge.
            if (QFileInfo::exists(staging.stagingPath() + QLatin1Char('/') + file))
                continue;
            staging.addRemoval(file);
            ++removals;
        }
    }
    QString listError;
    if (!InstalledFiles::stageList(staging.stagingPath(), row.id, installed, &listError)) {
        qWarning() << "解压失败" << row.url << "文件:" << packagePath << listError;
        return QString::fromUtf8(EXTRACTION_FAILED);
    }
    recordInstallVersions(staging, tasks, row, packagePath, latestVersion);
    if (!staging.commit()) {
        // The module stays as it was; its journal lets a later start finish the install.
        if (staging.fileInUse())
            return installFailure(row, packagePath, FILE_IN_USE, staging.errorString());
        qWarning() << "解压失败" << row.url << "文件:" << packagePath << staging.errorString();
        return QString::fromUtf8(EXTRACTION_FAILED);
    }
    qDebug() << "成功解压" << unpacked.extractedCount << "个文件到" << userModulePath;
    if (removals > 0)
        qDebug() << "删除旧版本的" << removals << "个文件";

    completeInstall(staging, tasks, row, packagePath, latestVersion, userModulePath);
    return QString();
}

} // namespace

QString packageSuffix(const QString &packagePath)
{
    const QString fileName = QFileInfo(packagePath).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

PackageInstallResult installPackage(UpdateTaskList &tasks, UpdateTask &row,
                                    const QString &packagePath, const QString &latestVersion,
                                    const QString &userModulePath, QObject *installerParent)
{
    Q_UNUSED(installerParent);
    Q_ASSERT(&row >= tasks.constData() && &row < tasks.constData() + tasks.size());

    qDebug() << "下载完成" << row.url << "文件:" << packagePath << "版本:" << latestVersion;
    const QString suffix = packageSuffix(packagePath);
    if (suffix == QLatin1String("exe")) {
        startInstaller(row.url, packagePath);
        return PackageInstallResult::NotInstalled;
    }
    if (suffix != QLatin1String("zip"))
        return PackageInstallResult::NotInstalled;

    bool refusedForContent = false;
    const QString errorText =
        installArchive(tasks, row, packagePath, latestVersion, userModulePath, &refusedForContent);
    // A successful install has said so already; only a failure's text is worth a line.
    if (errorText.isEmpty())
        return PackageInstallResult::Installed;
    qDebug() << errorText;
    return refusedForContent ? PackageInstallResult::RefusedForContent
                             : PackageInstallResult::NotInstalled;
}
