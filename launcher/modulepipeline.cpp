#include "modulepipeline.h"

#include "buildsettings.h"
#include "checksettings.h"
#include "deltainstaller.h"
#include "filedigest.h"
#include "filelinks.h"
#include "fileutils.h"
#include "frontdoor.h"
#include "launchcommand.h"
#include "launchedapplication.h"
#include "logcategories.h"
#include "moduletable.h"
#include "packageinstaller.h"
#include "pipelineprompts.h"
#include "platform.h"
#include "savedpackages.h"
#include "stagedinstall.h"
#include "updaterregistry.h"
#include "versioncompare.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace {

// In the user module folder: armed before the application starts, see handleStartFailureMarker.
const QString MARKER_FILE_NAME = QStringLiteral("run.locked");
// In the user data folder: one loader at a time works on the folders below it.
const QString LOCK_FILE_NAME = QStringLiteral("loader.lock");
// How long a second loader waits for the running one to take its request, and again for its
// answer; a loader busy unpacking may not answer at once, and the request still reaches it.
constexpr int FRONT_DOOR_TIMEOUT_MS = 3000;
// The holder of the lock gives it the current time this often while it runs. A lock whose
// time is further than the bound from now, either way (another machine's clock), has no live
// loader behind it, wherever that loader ran: one on another machine (a synced or redirected
// Documents folder, a restored backup, a cloned machine) cannot be asked whether it runs.
constexpr int LOCK_REFRESH_MS = 60 * 1000;
constexpr qint64 STALE_LOCK_MS = 10 * 60 * 1000;

// Whether a lock that Qt's own check (its process on this machine has gone) keeps is
// nevertheless nobody's: not refreshed within the bound, and not held by a process that runs
// here under the recorded id (a holder whose refreshes are held up by a long step).
bool isAbandonedLock(const QString &lockPath, qint64 pid, const QString &host)
{
    const QDateTime refreshed = QFileInfo(lockPath).lastModified();
    if (refreshed.isValid() &&
        std::llabs(refreshed.msecsTo(QDateTime::currentDateTime())) <= STALE_LOCK_MS)
        return false;
    return host.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) != 0 ||
           processStartStamp(pid) == 0;
}

// Made empty just before a package's files are unpacked, see unrecordedMarkerPath.
Attempt markUnrecorded(const QString &markerPath)
{
    // Opening for writing would empty whatever a link planted at the marker's place points at.
    if (const Attempt removed = FileLinks::removeLink(markerPath); !removed)
        return Attempt::failure(QStringLiteral("cannot remove a link at the unrecorded mark: ") +
                                removed.reason);
    QFile unrecorded(markerPath);
    if (!unrecorded.open(QIODevice::WriteOnly))
        return Attempt::failure(QStringLiteral("cannot write the unrecorded mark: ") +
                                unrecorded.errorString());
    return Attempt::success();
}

// Left beside a module's folder from the moment its package is unpacked until the ledger
// records the new version. A run stopped in between (killed, crashed, power cut) leaves a
// folder that may be half unpacked and is not what the ledger says: such a module is
// fetched again like a missing one, instead of being offered as an ordinary update that
// the user may decline.
QString unrecordedMarkerPath(const QString &userModulePath, const QString &moduleId)
{
    return userModulePath + QStringLiteral("/.") + moduleId + QStringLiteral(".unrecorded");
}

QString ledgerPathIn(const QString &userModulePath)
{
    return userModulePath + QLatin1Char('/') + QLatin1String(LEDGER_FILE_NAME);
}

} // namespace

ModulePipeline::ModulePipeline(PipelinePrompts *prompts, QObject *parent)
    : QObject(parent)
    , prompts(prompts)
{}

ModulePipeline::~ModulePipeline() = default;

void ModulePipeline::setStatusText(const QString &text)
{
    emit statusChanged(text);
}

Attempt ModulePipeline::prepareUserFolders()
{
    userDataPath = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                   QStringLiteral("/Tolvar");
    userModulePath = userDataPath + QStringLiteral("/assets");
    if (!ensureDirectoryExists(userModulePath))
        return Attempt::failure(QStringLiteral("cannot create the user module folder"));
    return Attempt::success();
}

bool ModulePipeline::takeSingleRunLock()
{
    const QString lockPath = userDataPath + QLatin1Char('/') + LOCK_FILE_NAME;
    singleRunLock = std::make_unique<QLockFile>(lockPath);
    // A run with slow downloads can take many minutes, so Qt's own age rule, which would take
    // the lock from a loader that runs, is off: Qt takes over a lock whose process has gone
    // from this machine (a crash, a power cut), isAbandonedLock one left unrefreshed.
    singleRunLock->setStaleLockTime(0);
    if (singleRunLock->tryLock(0)) {
        keepRefreshingLock(lockPath);
        return true;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    if (singleRunLock->error() == QLockFile::LockFailedError &&
        singleRunLock->getLockInfo(&pid, &host, &application)) {
        if (isAbandonedLock(lockPath, pid, host) && singleRunLock->removeStaleLockFile() &&
            singleRunLock->tryLock(0)) {
            qCWarning(lcRun) << "接管过期的锁文件" << lockPath << "主机:" << host << "进程:" << pid;
            keepRefreshingLock(lockPath);
            return true;
        }
        qCWarning(lcRun) << "安装器已在运行" << lockPath << "进程:" << pid;
        singleRunLock.reset();
        return false;
    }
    // Not a lock another loader holds: something else lies at its place, which would keep
    // every later loader out, or the file cannot be written (a full disk, no rights). Neither
    // says anything about another loader, so the run goes on, without the lock if need be.
    if (singleRunLock->error() == QLockFile::LockFailedError &&
        singleRunLock->removeStaleLockFile() && singleRunLock->tryLock(0)) {
        keepRefreshingLock(lockPath);
        return true;
    }
    qCWarning(lcRun) << "无法创建锁文件" << lockPath;
    singleRunLock.reset();
    return true;
}

void ModulePipeline::askRunningLoaderToComeForward()
{
    // The user who started the loader again is looking for it: the running one shows itself
    // instead of this start ending unseen.
    const FrontDoor::Knock knock =
        FrontDoor::askToComeForward(FrontDoor::nameFor(userDataPath), FRONT_DOOR_TIMEOUT_MS);
    if (knock.answered)
        qCInfo(lcRun) << "已请运行中的安装器显示到最前";
    else
        qCWarning(lcRun) << "运行中的安装器没有回应" << knock.reason;
}

void ModulePipeline::answerLaterLoaders()
{
    auto *door = new FrontDoor(this);
    connect(door, &FrontDoor::comeForwardRequested, this, &ModulePipeline::comeForwardRequested);
    if (!door->open(FrontDoor::nameFor(userDataPath), singleRunLock && singleRunLock->isLocked()))
        qCWarning(lcRun) << "无法接收其他安装器的请求" << door->errorString();
}

void ModulePipeline::keepRefreshingLock(const QString &lockPath)
{
    auto *refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [lockPath] { refreshFileTime(lockPath); });
    refresh->start(LOCK_REFRESH_MS);
}

bool ModulePipeline::applicationStillRuns()
{
    // With or without the start-failure marker (an application that has come up may remove
    // it), the recorded application's folders are not changed under it.
    const qint64 pid = LaunchedApplication::runningProcess(userModulePath);
    if (pid == 0)
        return false;
    qCWarning(lcLaunch) << "程序仍在运行" << pid << "不删除任何文件";
    return true;
}

void ModulePipeline::endWithoutRunning()
{
    // The start-up runs before the event loop, which a quit request would not reach yet.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void ModulePipeline::start()
{
    runLog.begin(RunLog::thisRun(loaderVersion, BuildSettings::updateBaseUrl(),
                                 !BuildSettings::packagePublicKey().isEmpty()));
    // Every way out of the run leaves its summary, also those that only quit (a mandatory
    // update declined, a window closed).
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        runLog.end(QStringLiteral("none"), QStringLiteral("loader quit"), moduleKeys());
    });
    // Without a module folder nothing can be installed or launched; the window stays on its
    // first status text until the user closes it.
    if (const Attempt folders = prepareUserFolders(); !folders) {
        qCWarning(lcRun) << folders.reason << userModulePath;
        return;
    }
    qCInfo(lcRun) << "用户目录" << userModulePath;
    if (!takeSingleRunLock()) {
        askRunningLoaderToComeForward();
        runLog.end(QStringLiteral("none"), QStringLiteral("another loader runs"), {});
        endWithoutRunning();
        return;
    }
    answerLaterLoaders();
    // An application started by an earlier run that still runs is left alone: nothing under
    // it is changed, not even an interrupted install finished, and no second copy of it is
    // started. The start ends once the window shows what it always showed at that point.
    const bool applicationRuns = applicationStillRuns();
    // An install stopped half-way (killed, crashed, power cut), from a full package or a delta,
    // is finished, or its staging discarded, before anything looks at the modules; its versions
    // are recorded below.
    const QList<InstallRecord> recovered =
        applicationRuns
            ? QList<InstallRecord>()
            : StagedInstall::recoverInterrupted(userModulePath, SavedPackages::defaultFolder());

    appDirPath = QCoreApplication::applicationDirPath();
    const QString shippedModulePath = appDirPath + QStringLiteral("/assets");
    qCInfo(lcRun) << "程序目录" << shippedModulePath;

    taskTemplate.append(
        buildModuleTable(BuildSettings::updateBaseUrl(), platformKey, loaderVersion));
    tasks = taskTemplate;
    initialTasks = taskTemplate;

    setStatusText(QStringLiteral("检查库文件..."));
    applyLedger(tasks, readLedgerFile(ledgerPathIn(userModulePath)));
    if (const Attempt recorded = recordRecoveredInstalls(recovered); !recorded)
        qCWarning(lcRun) << recorded.reason;
    refusedPackages = RefusedPackages::read(userModulePath, moduleKeys());
    // Shown now: the marker handling below may delete the platform module's folder, and the
    // window shows the icon all the same.
    emit iconChanged(userModulePath + QLatin1Char('/') + platformKey +
                     QStringLiteral("/ic_launcher.png"));
    if (applicationRuns) {
        runLog.end(QStringLiteral("none"), QStringLiteral("application still runs"), moduleKeys());
        endWithoutRunning();
        return;
    }
    handleStartFailureMarker();
    seedFromShippedModules(shippedModulePath);

    // Every module's question leaves now, so a far or silent service costs the start one wait,
    // not one per module. The answers are still taken one module at a time, in table order,
    // each when doTask reaches it, and decided with the settings doTask writes then.
    UpdaterRegistry *registry = UpdaterRegistry::getInstance();
    for (const UpdateTask &task : std::as_const(tasks))
        registry->sendCheckAhead(task.url);
    emit checksUnderway();

    // Direct, so the handler runs inside the report and starts the next module from there.
    // The pipeline is the context: a report arriving after it has gone (the registry outlives
    // it) must not reach a destroyed object. A transfer's result comes just before its report.
    connect(registry, &UpdaterRegistry::transferFinished, this, &ModulePipeline::onTransferFinished,
            Qt::DirectConnection);
    connect(registry, &UpdaterRegistry::checkSettled, this, &ModulePipeline::onCheckSettled,
            Qt::DirectConnection);
    connect(
        registry, &UpdaterRegistry::downloadFinished, this,
        [this](const QString &url, const QString &filepath) { onDownloadFinished(url, filepath); },
        Qt::DirectConnection);

    setStatusText(QStringLiteral("检查更新中..."));
    currentIndex = 0;
    currentTask = tasks.first();
    doTask(currentTask);
}

Attempt ModulePipeline::recordRecoveredInstalls(const QList<InstallRecord> &recovered)
{
    if (recovered.isEmpty())
        return Attempt::success();
    // The files are already those of the new versions: the ledger says so before the
    // journals go, so that a kill in between only repeats this step.
    for (const InstallRecord &record : recovered) {
        if (UpdateTask *task = findTaskById(tasks, record.key))
            task->version = record.version;
        qCInfo(lcRun) << "记录中断前完成的安装" << record.key << record.version;
    }
    if (!saveTextFile(ledgerPathIn(userModulePath), ledgerText(tasks)))
        return Attempt::failure(
            QStringLiteral("cannot record the installs finished after an interruption; "
                           "they are finished again at the next start"));
    for (const InstallRecord &record : recovered)
        QFile::remove(unrecordedMarkerPath(userModulePath, record.key));
    StagedInstall::forgetCompleted(userModulePath);
    return Attempt::success();
}

void ModulePipeline::handleStartFailureMarker()
{
    const QString markerPath = userModulePath + QLatin1Char('/') + MARKER_FILE_NAME;
    if (!QFile::exists(markerPath))
        return;
    // Each start that still finds the marker drops a little more of what the application
    // runs on, so that it is fetched afresh; after that the user decides.
    const QString state = readTextFileToString(markerPath);
    // A link planted at a module's place goes itself; what it points at is never emptied.
    if (state == QLatin1String("first")) {
        FileLinks::removeTree(userModulePath + QStringLiteral("/jetrt"));
        saveTextFile(markerPath, QStringLiteral("second"));
    } else if (state == QLatin1String("second")) {
        FileLinks::removeTree(userModulePath + QLatin1Char('/') + platformKey);
        saveTextFile(markerPath, QStringLiteral("third"));
    } else if (state == QLatin1String("third")) {
        if (prompts->askRetryAfterFailedStarts(
                QStringLiteral("确认"),
                QStringLiteral("软件已经多次启动失败！<br>有可能是软件与操作系统存在兼容问题.<br>"
                               "确定重试么？")))
            QFile::remove(markerPath);
    }
}

void ModulePipeline::seedFromShippedModules(const QString &shippedModulePath)
{
    // The first four modules (loader, platform, runtime, core) always come from the service.
    for (int i = 4; i < initialTasks.size(); ++i) {
        const UpdateTask &initial = initialTasks.at(i);
        const UpdateTask *recorded = findTaskById(tasks, initial.id);
        if (!recorded)
            continue;
        if (compareVersion(recorded->version, initial.version))
            copyDirectoryWithIterator(shippedModulePath + QLatin1Char('/') + initial.id,
                                      userModulePath + QLatin1Char('/') + recorded->id, true);
    }
}

void ModulePipeline::doTask(UpdateTask &task)
{
    const QString url = task.url;
    UpdaterRegistry *registry = UpdaterRegistry::getInstance();
    registry->setUseCustomInstallProcedures(url, true);
    registry->setModuleVersion(url, task.version);
    // A module whose folder has gone is fetched again whatever the versions say; the loader
    // itself and the core library are only ever offered.
    const bool folderExists = QDir(userModulePath + QLatin1Char('/') + task.id).exists() &&
                              !QFile::exists(unrecordedMarkerPath(userModulePath, task.id));
    const bool exempt = task.id == QLatin1String("core") || task.id == QLatin1String("loader");
    registry->setModuleName(url, !folderExists && !exempt
                                     ? QString::fromLatin1(CheckSettings::FORCE_MARKER)
                                     : task.name);
    // With the vendor's key compiled in, a package is kept only if it is signed for this
    // module and the version the service names, which is the version recorded after it is
    // installed; without one, packages are taken as they come.
    registry->setPackageVerification(url, task.id, BuildSettings::packagePublicKey());
    // A delta patches the files the recorded version has, so only a whole folder may get one.
    registry->setDeltaAllowed(url, folderExists);
    const auto refused =
        std::find_if(refusedPackages.cbegin(), refusedPackages.cend(),
                     [&task](const RefusedPackage &package) { return package.key == task.id; });
    if (refused != refusedPackages.cend())
        registry->setRefusedPackage(url, refused->version, refused->sha256);
    else
        registry->setRefusedPackage(url, QString(), QByteArray());
    registry->checkForUpdates(url);
    qDebug() << "处理" << url;
}

bool ModulePipeline::mayInstall(const UpdateTask &row, const QString &latestVersion) const
{
    // The checker refuses these before anything is downloaded; this keeps the ledger safe from
    // whatever else may report a package.
    if (!isRecordableVersion(latestVersion)) {
        qCWarning(lcRun) << "拒绝无效版本" << row.url << "版本:" << latestVersion;
        return false;
    }
    if (!BuildSettings::packagePublicKey().isEmpty() &&
        isNewerVersion(row.version, latestVersion)) {
        qCWarning(lcRun) << "拒绝旧版本" << row.url << "版本:" << latestVersion
                         << "已安装:" << row.version;
        return false;
    }
    return true;
}

void ModulePipeline::onTransferFinished(const QString &url, const TransferResult &result)
{
    transfers.insert(url, result);
}

void ModulePipeline::onCheckSettled(const QString &url, const CheckOutcome &outcome)
{
    outcomes.insert(url, outcome);
}

ModulePipeline::Installation ModulePipeline::install(UpdateTask &row, const QString &filepath,
                                                     const QString &latestVersion,
                                                     const TransferResult &transfer)
{
    Installation done;
    const QString markerPath = unrecordedMarkerPath(userModulePath, row.id);
    // Without the mark, an install cut off half-way is offered at the next start like any
    // update instead of being fetched again; the install itself goes ahead.
    const auto mark = [&markerPath, &row] {
        if (const Attempt marked = markUnrecorded(markerPath); !marked)
            qCWarning(lcRun) << marked.reason << row.url << markerPath;
    };
    if (transfer.isDelta()) {
        mark();
        switch (installDeltaPackage(tasks, row, filepath, latestVersion, userModulePath).result) {
        case DeltaInstallResult::Installed:
            done.outcome = Installation::Outcome::Installed;
            done.kind = QStringLiteral("delta");
            break;
        case DeltaInstallResult::FetchFullPackage:
            // Nothing changed.
            QFile::remove(markerPath);
            done.outcome = Installation::Outcome::DeltaUnusable;
            done.reason = QStringLiteral("the delta cannot be used");
            break;
        case DeltaInstallResult::Interrupted:
            done.reason = QStringLiteral("delta install interrupted, finished at the next start");
            break;
        }
        return done;
    }
    const QString suffix = packageSuffix(filepath);
    if (suffix == QLatin1String("zip"))
        mark();
    const PackageInstallResult result =
        installPackage(tasks, row, filepath, latestVersion, userModulePath, this).result;
    if (const Attempt remembered = rememberRefusal(
            row, result == PackageInstallResult::Installed,
            result == PackageInstallResult::RefusedForContent, filepath, latestVersion);
        !remembered)
        qCWarning(lcRun) << remembered.reason << row.url << latestVersion;
    if (suffix == QLatin1String("exe")) {
        done.outcome = Installation::Outcome::HandedToInstaller;
        done.kind = QStringLiteral("installer");
    } else if (result == PackageInstallResult::Installed) {
        done.outcome = Installation::Outcome::Installed;
        done.kind = QStringLiteral("full");
    } else if (result == PackageInstallResult::RefusedForContent) {
        done.reason = QStringLiteral("package refused for its content");
    } else if (suffix != QLatin1String("zip")) {
        done.reason = QStringLiteral("package of an unknown kind");
    }
    return done;
}

void ModulePipeline::onDownloadFinished(const QString &url, const QString &filepath)
{
    if (handedToInstaller)
        return;
    // What the transfer this report ends came to; a report that ends none (nothing was handed
    // over) finds none, and a full package is all a path can be then.
    TransferResult transfer = transfers.take(url);
    if (transfer.filePath != filepath)
        transfer = TransferResult();
    // And what the check came to, for the run's account; a report without one (none comes
    // from a checker that never read an answer) counts as unanswered.
    const CheckOutcome check = outcomes.take(url);
    UpdateTask *row = findTaskByUrl(tasks, url);
    const QString latestVersion = UpdaterRegistry::getInstance()->getLatestVersion(url);
    // The run's account of the check comes with its report; none of it decides what follows.
    if (!check.answered)
        checkUnanswered = true;
    RunLog::ModuleLine line =
        RunLog::fromCheck(currentTask.id, check, latestVersion, currentTask.version);
    if (row && !filepath.isEmpty() && mayInstall(*row, latestVersion)) {
        const QString from = row->version;
        // Taken before the install, which deletes the package.
        const qint64 packageBytes = QFileInfo(filepath).size();
        const Installation installed = install(*row, filepath, latestVersion, transfer);
        if (installed.outcome == Installation::Outcome::DeltaUnusable &&
            transfer.fullPackageFallback) {
            // Nothing changed; the full package's report moves the pipeline on instead.
            qCInfo(lcRun) << "fetching the full package:" << installed.reason << url;
            UpdaterRegistry::getInstance()->fetchFullPackage(url);
            return;
        }
        if (installed.outcome == Installation::Outcome::Installed ||
            installed.outcome == Installation::Outcome::HandedToInstaller)
            line =
                installedLine(installed.kind, from, latestVersion, packageBytes, check.downloadMs);
        else if (!installed.reason.isEmpty())
            line.reason = installed.reason;
        if (installed.outcome == Installation::Outcome::HandedToInstaller) {
            runLog.module(line);
            endRunForInstaller();
            return;
        }
    }
    runLog.module(line);

    // Every report moves the pipeline on by one module, whichever module it names.
    ++currentIndex;
    if (currentIndex < tasks.size()) {
        currentTask = tasks.at(currentIndex);
        doTask(currentTask);
        return;
    }
    completeAndLaunch();
}

QStringList ModulePipeline::moduleKeys() const
{
    QStringList keys;
    for (const UpdateTask &task : taskTemplate)
        keys.append(task.id);
    return keys;
}

Attempt ModulePipeline::rememberRefusal(const UpdateTask &row, bool installed,
                                        bool refusedForContent, const QString &packagePath,
                                        const QString &latestVersion)
{
    if (installed) {
        refusedPackages.removeIf([&row](const RefusedPackage &r) { return r.key == row.id; });
        return RefusedPackages::forget(userModulePath, moduleKeys(), row.id);
    }
    if (!refusedForContent)
        return Attempt::success();
    // Its module stays as it was, or missing: without the record it would be fetched and
    // refused again at every start.
    const RefusedPackage refused{row.id, latestVersion, fileSha256(packagePath)};
    if (refused.sha256.isEmpty())
        return Attempt::failure(QStringLiteral("cannot record the refused package: "
                                               "its digest cannot be taken"));
    if (const Attempt remembered = RefusedPackages::remember(userModulePath, moduleKeys(), refused);
        !remembered)
        return Attempt::failure(QStringLiteral("cannot record the refused package: ") +
                                remembered.reason);
    return Attempt::success();
}

RunLog::ModuleLine ModulePipeline::installedLine(const QString &kind, const QString &from,
                                                 const QString &version, qint64 bytes,
                                                 qint64 ms) const
{
    return RunLog::ModuleLine{currentTask.id,
                              RunLog::Outcome::Installed,
                              version,
                              from == version ? QString() : from,
                              kind,
                              bytes,
                              ms};
}

void ModulePipeline::endRunForInstaller()
{
    // The installer replaces what the loader would do next: no later module is checked,
    // fetched or asked about, and the application is not started beside it. The loader quits
    // once the installer's start has settled (see installPackage).
    handedToInstaller = true;
    UpdaterRegistry::getInstance()->abandonChecks();
    qCInfo(lcRun) << "安装程序已启动，不再处理其余模块" << currentTask.url;
    runLog.end(QStringLiteral("installer"), QStringLiteral("an installer package took over"),
               moduleKeys());
}

void ModulePipeline::completeAndLaunch()
{
    qDebug() << "全部完成 ";
    setStatusText(QStringLiteral("开始启动程序..."));
    const QString ledgerPath = ledgerPathIn(userModulePath);
    const QString ledger = ledgerText(tasks);
    // A run that changed no version leaves the ledger as it is: saving the same text again
    // would only keep the application waiting for the disk, as every save is synced.
    if (fileHoldsText(ledgerPath, ledger) || saveTextFile(ledgerPath, ledger)) {
        for (const UpdateTask &task : std::as_const(tasks))
            QFile::remove(unrecordedMarkerPath(userModulePath, task.id));
        StagedInstall::forgetCompleted(userModulePath);
    }
    // Armed before the start; whoever finds it next time knows the start may have failed.
    const QString markerPath = userModulePath + QLatin1Char('/') + MARKER_FILE_NAME;
    const bool armedNow =
        !QFile::exists(markerPath) && saveTextFile(markerPath, QStringLiteral("first"));

    const QString passedThrough = passedThroughArguments(QCoreApplication::arguments());
    qDebug() << "参数" << passedThrough;
    const LaunchCommand command =
        buildLaunchCommand(appDirPath, userDataPath, userModulePath, platformKey, passedThrough);
    qint64 pid = 0;
    QString startError;
    if (!startLaunchCommand(command, &pid, &startError)) {
        QFile::remove(LaunchedApplication::recordPath(userModulePath));
        // Missing modules are fetched at the next start anyway. A marker armed for them would
        // only drop the runtime and the platform module at the next starts and then ask about
        // a compatibility problem that is none.
        if (armedNow && !missingModules().isEmpty())
            QFile::remove(markerPath);
        reportLaunchFailure(command.program, startError);
        return;
    }
    LaunchedApplication::record(userModulePath, pid);
    runLog.end(QStringLiteral("started"), QString(), moduleKeys());
    QCoreApplication::quit();
}

QStringList ModulePipeline::missingModules() const
{
    // The modules that a start fetches when their folder is missing, still missing now.
    QStringList missing;
    for (const UpdateTask &task : tasks) {
        const bool exempt = task.id == QLatin1String("core") || task.id == QLatin1String("loader");
        if (!exempt && !QDir(userModulePath + QLatin1Char('/') + task.id).exists())
            missing.append(task.name);
    }
    return missing;
}

QStringList ModulePipeline::launchFailureReasons(const QString &systemReason) const
{
    QStringList reasons;
    const QStringList missing = missingModules();
    if (!missing.isEmpty())
        reasons.append(QStringLiteral("缺少模块: ") + missing.join(QStringLiteral(", ")));
    else
        reasons.append(QStringLiteral("启动程序无法运行: ") + systemReason);
    if (checkUnanswered)
        reasons.append(QStringLiteral("无法连接更新服务器，请检查网络连接后重试."));
    else if (!missing.isEmpty())
        reasons.append(QStringLiteral("模块未能下载或安装，请稍后重试."));
    return reasons;
}

void ModulePipeline::reportLaunchFailure(const QString &program, const QString &systemReason)
{
    const QStringList reasons = launchFailureReasons(systemReason);
    qCWarning(lcLaunch) << "程序无法启动" << program << "原因:" << reasons.join(QLatin1Char(' '));
    // The same reasons in the run's language; the module lines above name what is missing.
    const qsizetype missing = missingModules().size();
    QString summary = missing > 0 ? QStringLiteral("%1 modules missing").arg(missing)
                                  : QStringLiteral("launcher did not start: ") + systemReason;
    if (checkUnanswered)
        summary += QStringLiteral("; update service not reached");
    runLog.end(QStringLiteral("failed"), summary, moduleKeys());
    QStringList lines{QStringLiteral("软件无法启动！")};
    for (const QString &reason : reasons)
        lines.append(reason.toHtmlEscaped());
    // The user is told before the loader goes: without it a start that fails ends in silence.
    // The loader ends once the message is answered; until then the window stays as it is.
    prompts->tellLaunchFailed(QStringLiteral("拓瓦(tolvar)"), lines.join(QStringLiteral("<br>")),
                              [] { QCoreApplication::exit(1); });
}
