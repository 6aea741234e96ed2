#include "mainwindow.h"

#include "buildsettings.h"
#include "deltainstaller.h"
#include "filedigest.h"
#include "fileutils.h"
#include "frontdoor.h"
#include "launchcommand.h"
#include "launchedapplication.h"
#include "moduletable.h"
#include "packageinstaller.h"
#include "platform.h"
#include "refusedpackages.h"
#include "stagedinstall.h"
#include "ui_mainwindow.h"
#include "versioncompare.h"

#include "filelinks.h"
#include "savedpackages.h"
#include "updaterregistry.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QLockFile>
#include <QMessageBox>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

namespace {

const QString forceMarker = QStringLiteral("force");
const QString markerFileName = QStringLiteral("run.locked");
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
void markUnrecorded(const QString &markerPath)
{
    // Opening for writing would empty whatever a link planted at the marker's place points at.
    if (!FileLinks::removeLink(markerPath))
        return;
    QFile unrecorded(markerPath);
    unrecorded.open(QIODevice::WriteOnly);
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

QLabel *makeTextLabel(QWidget *parent, const QString &objectName, const QString &text,
                      const QRect &geometry, int pointSize)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setGeometry(geometry);
    QFont font;
    font.setFamilies({QStringLiteral("Microsoft YaHei")});
    font.setPointSize(pointSize);
    font.setBold(true);
    font.setItalic(false);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: white;"));
    label->setText(text);
    return label;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , form(new Ui::MainWindow)
{
    // The window is built while the checks are on their way (see runStartupSequence), or here
    // when the sequence ends before sending them. Nothing is shown before the constructor
    // returns, so the user sees the same window either way.
    runStartupSequence();
    ensureWindowBuilt();
}

MainWindow::~MainWindow()
{
    delete form;
}

bool MainWindow::takeSingleRunLock()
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
            qWarning() << "接管过期的锁文件" << lockPath << "主机:" << host << "进程:" << pid;
            keepRefreshingLock(lockPath);
            return true;
        }
        qWarning() << "安装器已在运行" << lockPath << "进程:" << pid;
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
    qWarning() << "无法创建锁文件" << lockPath;
    singleRunLock.reset();
    return true;
}

void MainWindow::askRunningLoaderToComeForward()
{
    // The user who started the loader again is looking for it: the running one shows itself
    // instead of this start ending unseen.
    const FrontDoor::Knock knock =
        FrontDoor::askToComeForward(FrontDoor::nameFor(userDataPath), FRONT_DOOR_TIMEOUT_MS);
    if (knock.answered)
        qDebug() << "已请运行中的安装器显示到最前";
    else
        qWarning() << "运行中的安装器没有回应" << knock.reason;
}

void MainWindow::answerLaterLoaders()
{
    auto *door = new FrontDoor(this);
    connect(door, &FrontDoor::comeForwardRequested, this, &MainWindow::comeToFront);
    if (!door->open(FrontDoor::nameFor(userDataPath), singleRunLock && singleRunLock->isLocked()))
        qWarning() << "无法接收其他安装器的请求" << door->errorString();
}

void MainWindow::comeToFront()
{
    // What the user waits on comes last, so it ends on top: this window, then the other
    // windows (a download), then an open question (a prompt, a credentials dialog).
    QList<QWidget *> windows;
    if (isVisible())
        windows << this;
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        const Qt::WindowType type = widget->windowType();
        if (widget != this && widget->isVisible() && type != Qt::Popup && type != Qt::ToolTip &&
            widget != QApplication::activeModalWidget())
            windows << widget;
    }
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        windows << modal;
    for (QWidget *window : std::as_const(windows)) {
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->raise();
    }
    if (windows.isEmpty()) {
        qDebug() << "另一个安装器启动, 尚无窗口可显示";
        return;
    }
    windows.last()->activateWindow();
    qDebug() << "另一个安装器启动, 显示到最前" << windows.last()->metaObject()->className()
             << windows.last()->windowTitle();
}

void MainWindow::keepRefreshingLock(const QString &lockPath)
{
    auto *refresh = new QTimer(this);
    connect(refresh, &QTimer::timeout, this, [lockPath] { refreshFileTime(lockPath); });
    refresh->start(LOCK_REFRESH_MS);
}

bool MainWindow::applicationStillRuns()
{
    // With or without the start-failure marker (an application that has come up may remove
    // it), the recorded application's folders are not changed under it.
    const qint64 pid = LaunchedApplication::runningProcess(userModulePath);
    if (pid == 0)
        return false;
    qWarning() << "程序仍在运行" << pid << "不删除任何文件";
    return true;
}

void MainWindow::endWithoutRunning()
{
    // The constructor runs before the event loop, which a quit request would not reach yet.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void MainWindow::ensureWindowBuilt()
{
    if (windowBuilt)
        return;
    windowBuilt = true;
    form->setupUi(this);
    buildWindow();
    centreOnPrimaryScreen();
    if (icon)
        createIconLabel(*icon);
}

void MainWindow::setStatusText(const QString &text)
{
    statusText = text;
    if (statusLabel)
        statusLabel->setText(text);
}

void MainWindow::buildWindow()
{
    setWindowFlags(Qt::FramelessWindowHint);
    setFixedSize(500, 250);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStyleSheet(QStringLiteral("background-color: #0A6B8D"));

    // The labels are children of the window itself, placed by hand; the maker and web-address
    // labels run past the right edge and are clipped there.
    makeTextLabel(this, QStringLiteral("titleLabel"),
                  QStringLiteral("拓瓦(tolvar) 更顺手  更安心 Loader:") + loaderVersion,
                  QRect(10, 10, 300, 30), 10);
    makeTextLabel(this, QStringLiteral("makerLabel"), QStringLiteral("澄岚科技有限公司出品"),
                  QRect(345, 210, 200, 30), 9);
    placeWebAddress(makeTextLabel(this, QStringLiteral("webAddressLabel"), QString(),
                                  QRect(400, 205, 200, 10), 9),
                    BuildSettings::vendorWebAddress(), width());
    statusLabel = makeTextLabel(this, QStringLiteral("statusLabel"), statusText,
                                QRect(180, 100, 300, 60), 16);
}

void MainWindow::centreOnPrimaryScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    move(screen->availableGeometry().center() - rect().center());
}

void MainWindow::placeWebAddress(QLabel *label, const QString &address, int windowWidth)
{
    // The line starts at x 400 and is centred on y 210 as it always was; a longer address
    // moves left so that it ends this far inside the window.
    constexpr int margin = 10;
    constexpr int lineStart = 400;
    constexpr int lineCentre = 210;
    const int widest = windowWidth - 2 * margin;
    label->setText(address);
    label->setToolTip(QString());
    QSize size = label->sizeHint();
    // At least one line of the font tall: the text's bounding box can come out a pixel short of
    // the font's height (rounded apart), which clips the line in a font other than the one asked
    // for, as on a Windows without Microsoft YaHei.
    size.setHeight(qMax(size.height(), label->fontMetrics().height()));
    if (size.width() > widest) {
        label->setText(label->fontMetrics().elidedText(address, Qt::ElideMiddle, widest));
        label->setToolTip(address);
        size.setWidth(widest);
    }
    const int x = qMin(lineStart, windowWidth - margin - size.width());
    label->setGeometry(x, lineCentre - size.height() / 2, size.width(), size.height());
}

QLabel *MainWindow::createIconLabel(const QString &iconPath)
{
    return createIconLabel(QPixmap(iconPath));
}

QLabel *MainWindow::createIconLabel(const QPixmap &icon)
{
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("iconLabel"));
    // A missing icon leaves the area empty; scaling a null pixmap would only add a warning.
    if (!icon.isNull())
        label->setPixmap(icon.scaled(90, 90, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    label->setGeometry(60, 80, 90, 90);
    return label;
}

MainWindow::UpdateTask *MainWindow::findTaskById(QList<UpdateTask> &list, const QString &id)
{
    return ::findTaskById(list, id);
}

const MainWindow::UpdateTask *MainWindow::findTaskById(const QList<UpdateTask> &list,
                                                       const QString &id)
{
    return ::findTaskById(list, id);
}

MainWindow::UpdateTask *MainWindow::findTaskByUrl(QList<UpdateTask> &list, const QString &url)
{
    return ::findTaskByUrl(list, url);
}

const MainWindow::UpdateTask *MainWindow::findTaskByUrl(const QList<UpdateTask> &list,
                                                        const QString &url)
{
    return ::findTaskByUrl(list, url);
}

bool MainWindow::compareVersion(const QString &a, const QString &b)
{
    return ::compareVersion(a, b);
}

bool MainWindow::ensureDirectoryExists(const QString &path)
{
    return ::ensureDirectoryExists(path);
}

bool MainWindow::copyDirectoryWithIterator(const QString &source, const QString &target,
                                           bool overwrite)
{
    return ::copyDirectoryWithIterator(source, target, overwrite);
}

QString MainWindow::readTextFileToString(const QString &path)
{
    return ::readTextFileToString(path);
}

bool MainWindow::saveTextFile(const QString &path, const QString &text)
{
    return ::saveTextFile(path, text);
}

void MainWindow::runStartupSequence()
{
    runLog.begin(RunLog::thisRun(loaderVersion, BuildSettings::updateBaseUrl(),
                                 !BuildSettings::packagePublicKey().isEmpty()));
    // Every way out of the run leaves its summary, also those that only quit (a mandatory
    // update declined, a window closed).
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
        runLog.end(QStringLiteral("none"), QStringLiteral("loader quit"), moduleKeys());
    });
    userDataPath = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                   QStringLiteral("/Tolvar");
    userModulePath = userDataPath + QStringLiteral("/assets");
    // Without a module folder nothing can be installed or launched; the window stays on its
    // first status text until the user closes it.
    if (!ensureDirectoryExists(userModulePath))
        return;
    qDebug() << "用户目录" << userModulePath;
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
    qDebug() << "程序目录" << shippedModulePath;

    taskTemplate.append(
        buildModuleTable(BuildSettings::updateBaseUrl(), platformKey, loaderVersion));
    tasks = taskTemplate;
    initialTasks = taskTemplate;

    setStatusText(QStringLiteral("检查库文件..."));
    applyLedger(
        tasks, readLedgerFile(userModulePath + QLatin1Char('/') + QLatin1String(LEDGER_FILE_NAME)));
    recordRecoveredInstalls(recovered);
    refusedPackages = RefusedPackages::read(userModulePath, moduleKeys());
    // Read now: the marker handling below may delete the platform module's folder, and the
    // window built after it shows the icon all the same.
    icon = QPixmap(userModulePath + QLatin1Char('/') + platformKey +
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
    // Nothing above needed the window; building it now takes place while the questions travel.
    ensureWindowBuilt();

    // Direct, so the handler runs inside the report and starts the next module from there.
    // The window is the context: the handler captures it, and a report arriving after the
    // window has gone (the registry outlives it) must not reach a destroyed object.
    connect(
        registry, &UpdaterRegistry::downloadFinished, this,
        [this](const QString &url, const QString &filepath) { onDownloadFinished(url, filepath); },
        Qt::DirectConnection);

    setStatusText(QStringLiteral("检查更新中..."));
    currentIndex = 0;
    currentTask = tasks.first();
    doTask(currentTask);
}

void MainWindow::recordRecoveredInstalls(const QList<InstallRecord> &recovered)
{
    if (recovered.isEmpty())
        return;
    // The files are already those of the new versions: the ledger says so before the
    // journals go, so that a kill in between only repeats this step.
    for (const InstallRecord &record : recovered) {
        if (UpdateTask *task = findTaskById(tasks, record.key))
            task->version = record.version;
        qDebug() << "记录中断前完成的安装" << record.key << record.version;
    }
    if (!saveTextFile(userModulePath + QLatin1Char('/') + QLatin1String(LEDGER_FILE_NAME),
                      ledgerText(tasks)))
        return;
    for (const InstallRecord &record : recovered)
        QFile::remove(unrecordedMarkerPath(userModulePath, record.key));
    StagedInstall::forgetCompleted(userModulePath);
}

void MainWindow::handleStartFailureMarker()
{
    const QString markerPath = userModulePath + QLatin1Char('/') + markerFileName;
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
        // The question belongs to the window, which is built for it as it would be shown.
        ensureWindowBuilt();
        const QMessageBox::StandardButton answer = QMessageBox::question(
            this, QStringLiteral("确认"),
            QStringLiteral("软件已经多次启动失败！<br>有可能是软件与操作系统存在兼容问题.<br>"
                           "确定重试么？"),
            QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes)
            QFile::remove(markerPath);
    }
}

void MainWindow::seedFromShippedModules(const QString &shippedModulePath)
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

void MainWindow::doTask(UpdateTask &task)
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
    registry->setModuleName(url, !folderExists && !exempt ? forceMarker : task.name);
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

bool MainWindow::mayInstall(const UpdateTask &row, const QString &latestVersion) const
{
    // The checker refuses these before anything is downloaded; this keeps the ledger safe from
    // whatever else may report a package.
    if (!isRecordableVersion(latestVersion)) {
        qWarning() << "拒绝无效版本" << row.url << "版本:" << latestVersion;
        return false;
    }
    if (!BuildSettings::packagePublicKey().isEmpty() &&
        isNewerVersion(row.version, latestVersion)) {
        qWarning() << "拒绝旧版本" << row.url << "版本:" << latestVersion
                   << "已安装:" << row.version;
        return false;
    }
    return true;
}

void MainWindow::onDownloadFinished(const QString &url, const QString &filepath)
{
    if (handedToInstaller)
        return;
    UpdateTask *row = findTaskByUrl(tasks, url);
    UpdaterRegistry *registry = UpdaterRegistry::getInstance();
    const QString latestVersion = registry->getLatestVersion(url);
    // Asked under the address the check started with: a redirected check reports another.
    if (!registry->getCheckAnswered(currentTask.url))
        checkUnanswered = true;
    RunLog::ModuleLine line = checkLine(latestVersion);
    // Taken before the install, which deletes the package; the time after it.
    const qint64 packageBytes = filepath.isEmpty() ? -1 : QFileInfo(filepath).size();
    const auto installedLine = [&](const QString &kind, const QString &from) {
        return RunLog::ModuleLine{currentTask.id,
                                  RunLog::Outcome::Installed,
                                  latestVersion,
                                  from == latestVersion ? QString() : from,
                                  kind,
                                  packageBytes,
                                  registry->getCheckOutcome(currentTask.url).downloadMs};
    };
    if (row && !filepath.isEmpty() && mayInstall(*row, latestVersion) &&
        !registry->getDeltaBase(url).isEmpty()) {
        const QString from = row->version;
        const QString markerPath = unrecordedMarkerPath(userModulePath, row->id);
        markUnrecorded(markerPath);
        const DeltaInstallResult result =
            installDeltaPackage(tasks, *row, filepath, latestVersion, userModulePath);
        if (result == DeltaInstallResult::FetchFullPackage) {
            // Nothing changed; the full package's report moves the pipeline on instead.
            QFile::remove(markerPath);
            registry->fetchFullPackage(url);
            return;
        }
        if (result == DeltaInstallResult::Installed)
            line = installedLine(QStringLiteral("delta"), from);
        else
            line.reason = QStringLiteral("delta install interrupted, finished at the next start");
    } else if (row && !filepath.isEmpty() && mayInstall(*row, latestVersion)) {
        const QString from = row->version;
        const QString suffix = packageSuffix(filepath);
        if (suffix == QLatin1String("zip"))
            markUnrecorded(unrecordedMarkerPath(userModulePath, row->id));
        const PackageInstallResult result =
            installPackage(tasks, *row, filepath, latestVersion, userModulePath, this);
        rememberRefusal(*row, result, filepath, latestVersion);
        if (suffix == QLatin1String("exe")) {
            runLog.module(installedLine(QStringLiteral("installer"), from));
            endRunForInstaller();
            return;
        }
        if (result == PackageInstallResult::Installed)
            line = installedLine(QStringLiteral("full"), from);
        else if (result == PackageInstallResult::RefusedForContent)
            line.reason = QStringLiteral("package refused for its content");
        else if (suffix != QLatin1String("zip"))
            line.reason = QStringLiteral("package of an unknown kind");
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

QStringList MainWindow::moduleKeys() const
{
    QStringList keys;
    for (const UpdateTask &task : taskTemplate)
        keys.append(task.id);
    return keys;
}

void MainWindow::rememberRefusal(const UpdateTask &row, PackageInstallResult result,
                                 const QString &packagePath, const QString &latestVersion)
{
    if (result == PackageInstallResult::Installed) {
        refusedPackages.removeIf([&row](const RefusedPackage &r) { return r.key == row.id; });
        RefusedPackages::forget(userModulePath, moduleKeys(), row.id);
        return;
    }
    if (result != PackageInstallResult::RefusedForContent)
        return;
    // Its module stays as it was, or missing: without the record it would be fetched and
    // refused again at every start.
    const RefusedPackage refused{row.id, latestVersion, fileSha256(packagePath)};
    if (refused.sha256.isEmpty() ||
        !RefusedPackages::remember(userModulePath, moduleKeys(), refused))
        qWarning() << "无法记录已拒绝的安装包" << row.url << "版本:" << latestVersion;
}

RunLog::ModuleLine MainWindow::checkLine(const QString &offered) const
{
    return RunLog::fromCheck(currentTask.id,
                             UpdaterRegistry::getInstance()->getCheckOutcome(currentTask.url),
                             offered, currentTask.version);
}

void MainWindow::endRunForInstaller()
{
    // The installer replaces what the loader would do next: no later module is checked,
    // fetched or asked about, and the application is not started beside it. The loader quits
    // once the installer's start has settled (see installPackage).
    handedToInstaller = true;
    UpdaterRegistry::getInstance()->abandonChecks();
    qDebug() << "安装程序已启动，不再处理其余模块" << currentTask.url;
    runLog.end(QStringLiteral("installer"), QStringLiteral("an installer package took over"),
               moduleKeys());
}

void MainWindow::completeAndLaunch()
{
    qDebug() << "全部完成 ";
    setStatusText(QStringLiteral("开始启动程序..."));
    const QString ledgerPath = userModulePath + QLatin1Char('/') + QLatin1String(LEDGER_FILE_NAME);
    const QString ledger = ledgerText(tasks);
    // A run that changed no version leaves the ledger as it is: saving the same text again
    // would only keep the application waiting for the disk, as every save is synced.
    if (fileHoldsText(ledgerPath, ledger) || saveTextFile(ledgerPath, ledger)) {
        for (const UpdateTask &task : std::as_const(tasks))
            QFile::remove(unrecordedMarkerPath(userModulePath, task.id));
        StagedInstall::forgetCompleted(userModulePath);
    }
    // Armed before the start; whoever finds it next time knows the start may have failed.
    const QString markerPath = userModulePath + QLatin1Char('/') + markerFileName;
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

QStringList MainWindow::missingModules() const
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

QStringList MainWindow::launchFailureReasons(const QString &systemReason) const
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

void MainWindow::reportLaunchFailure(const QString &program, const QString &systemReason)
{
    const QStringList reasons = launchFailureReasons(systemReason);
    qWarning() << "程序无法启动" << program << "原因:" << reasons.join(QLatin1Char(' '));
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
    auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("拓瓦(tolvar)"),
                                lines.join(QStringLiteral("<br>")), QMessageBox::Ok, this);
    box->setTextFormat(Qt::RichText);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [] { QCoreApplication::exit(1); });
    box->show();
}
