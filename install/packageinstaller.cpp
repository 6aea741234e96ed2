#include "packageinstaller.h"

#include "archivecheck.h"
#include "archiveunpacker.h"
#include "fileutils.h"
#include "installcompletion.h"
#include "installedfiles.h"
#include "logcategories.h"
#include "platform.h"
#include "stagedinstall.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QStringList>

#include <optional>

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
PackageInstallation startInstaller(const QString &address, const QString &packagePath)
{
    const Attempt startable = makeDownloadedProgramStartable(packagePath);
    QString error;
    PackageInstallation started;
    if (!startDetachedProgram(packagePath, QStringList(), nullptr, &error)) {
        // What kept it from being startable is likely why it did not start.
        if (!startable)
            error += QStringLiteral(" (") + startable.reason + QLatin1Char(')');
        started.reason = logLine("安装程序无法启动", address, "文件:", packagePath, "原因:", error);
    }
    QCoreApplication::quit();
    return started;
}

// A failed attempt: `errorText` is the attempt's error text, `account` the whole reason with
// the module's address and the package path.
struct ArchiveFailure
{
    PackageInstallResult result = PackageInstallResult::NotInstalled;
    QString errorText;
    QString account;
};

// Why the package of `row` was not installed, with its address.
ArchiveFailure installFailure(const UpdateTask &row, const QString &packagePath,
                              const char *errorText, const QString &detail = QString())
{
    const QString text = QString::fromUtf8(errorText);
    if (detail.isEmpty())
        return {PackageInstallResult::NotInstalled, text,
                logLine("安装失败", row.url, "文件:", packagePath, "原因:", text)};
    return {PackageInstallResult::NotInstalled, text,
            logLine("安装失败", row.url, "文件:", packagePath, "原因:", text, detail)};
}

// An unpacking that went wrong after the package itself was found sound.
ArchiveFailure extractionFailure(const UpdateTask &row, const QString &packagePath,
                                 const QString &detail)
{
    return {PackageInstallResult::NotInstalled, QString::fromUtf8(EXTRACTION_FAILED),
            logLine("解压失败", row.url, "文件:", packagePath, detail)};
}

// Nothing after a successful installation.
std::optional<ArchiveFailure> installArchive(UpdateTaskList &tasks, UpdateTask &row,
                                             const QString &packagePath,
                                             const QString &latestVersion,
                                             const QString &userModulePath)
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
        return ArchiveFailure{
            PackageInstallResult::RefusedForContent,
            QString::fromUtf8(check.verdict == ArchiveCheck::Verdict::NotAllowedOnWindows
                                  ? NAME_NOT_ALLOWED
                                  : EXTRACTION_FAILED),
            logLine("拒绝解压", row.url, "文件:", packagePath, "条目:", check.entryName,
                    "原因:", check.reason)};
    }
    // The unpacking library lists folders among the extracted files, so an archive of
    // folders alone would pass for an installed module.
    if (!check.isSafe())
        return installFailure(row, packagePath, EXTRACTION_FAILED, check.reason);
    if (check.fileCount == 0) {
        ArchiveFailure empty =
            installFailure(row, packagePath, EXTRACTION_FAILED, QStringLiteral("no files"));
        empty.result = PackageInstallResult::RefusedForContent;
        return empty;
    }

    // The entries' declared sizes must fit, with room to spare, where they are unpacked; a
    // package that would fill the disk is refused before anything is written.
    quint64 needed = 0;
    qint64 available = 0;
    if (!hasRoomFor(userModulePath, check.declaredBytes, &needed, &available)) {
        return ArchiveFailure{PackageInstallResult::NotInstalled,
                              QString::fromUtf8(EXTRACTION_FAILED),
                              logLine("磁盘空间不足，拒绝解压", row.url, "文件:", packagePath,
                                      "需要", needed, "字节，可用", available, "字节")};
    }

    // Unpacked beside the modules first; the module folder changes only once every file is
    // written, by renames that a journal lets the next start finish after a kill.
    StagedInstall staging(userModulePath, row.id);
    if (!staging.begin())
        return extractionFailure(row, packagePath, staging.errorString());
    const UnpackResult unpacked = unpackArchive(packagePath, staging.stagingPath());
    if (!unpacked.ok || unpacked.extractedCount == 0)
        return extractionFailure(row, packagePath, unpacked.error);
    for (const auto &[folder, permissions] : unpacked.folderPermissions)
        staging.setFolderPermissions(folder, permissions);
    // The new version's list goes in with its files, and what the previous version installed
    // and this one lacks goes out, so that the folder holds what a delta would have left.
    const QStringList installed = InstalledFiles::filesOfModule(staging.stagingPath(), row.id);
    QString listProblem;
    const std::optional<QStringList> previous =
        InstalledFiles::readList(userModulePath, row.id, &listProblem);
    if (!listProblem.isEmpty())
        qCWarning(lcInstall) << "文件列表无效，不删除旧文件" << row.url
                             << InstalledFiles::listName(row.id) << listProblem;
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
    if (!InstalledFiles::stageList(staging.stagingPath(), row.id, installed, &listError))
        return extractionFailure(row, packagePath, listError);
    recordInstallVersions(staging, tasks, row, packagePath, latestVersion);
    if (!staging.commit()) {
        // The module stays as it was; its journal lets a later start finish the install.
        if (staging.fileInUse())
            return installFailure(row, packagePath, FILE_IN_USE, staging.errorString());
        return extractionFailure(row, packagePath, staging.errorString());
    }
    qCDebug(lcInstall) << "成功解压" << unpacked.extractedCount << "个文件到" << userModulePath;
    if (removals > 0)
        qCDebug(lcInstall) << "删除旧版本的" << removals << "个文件";

    completeInstall(staging, tasks, row, packagePath, latestVersion, userModulePath);
    return std::nullopt;
}

} // namespace

QString packageSuffix(const QString &packagePath)
{
    const QString fileName = QFileInfo(packagePath).fileName();
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
}

PackageInstallation installPackage(UpdateTaskList &tasks, UpdateTask &row,
                                   const QString &packagePath, const QString &latestVersion,
                                   const QString &userModulePath, QObject *installerParent)
{
    Q_UNUSED(installerParent);
    Q_ASSERT(&row >= tasks.constData() && &row < tasks.constData() + tasks.size());

    qCDebug(lcInstall) << "下载完成" << row.url << "文件:" << packagePath
                       << "版本:" << latestVersion;
    const QString suffix = packageSuffix(packagePath);
    if (suffix == QLatin1String("exe")) {
        const PackageInstallation started = startInstaller(row.url, packagePath);
        if (!started.reason.isEmpty())
            qCWarning(lcInstall).noquote() << started.reason;
        return started;
    }
    if (suffix != QLatin1String("zip"))
        return {PackageInstallResult::NotInstalled,
                QStringLiteral("package of an unknown kind: ") + packagePath};

    const std::optional<ArchiveFailure> failure =
        installArchive(tasks, row, packagePath, latestVersion, userModulePath);
    // A successful install has said so already; a failure is told once, with its address,
    // followed by the attempt's error text alone.
    if (!failure)
        return {PackageInstallResult::Installed, QString()};
    qCWarning(lcInstall).noquote() << failure->account;
    qCDebug(lcInstall) << failure->errorText;
    return {failure->result, failure->account};
}
