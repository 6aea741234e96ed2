// Whole runs of the Windows loader (tolvar-loader-e2e.exe of the Windows build) under Wine,
// on a display and in a Wine prefix of the test's own, against the update service living in
// this Linux process on loopback: what a Windows user's folders hold afterwards, and the
// command line the application was started with, as the sample launcher for Windows
// (winx64/bin/tolvar.exe) records it.
//
// It runs where the Windows stage has set up:
//   TOLVAR_WINDOWS_LOADER  the Windows loader built for tests (takes its service's address
//                          from the environment, like the Linux one)
//   TOLVAR_WINE_PATH       the Windows folder list that holds its DLLs (Wine's WINEPATH)
//   TOLVAR_WINE_TEMPLATE   a prepared Wine prefix to copy (optional: a new one is made)
// and skips elsewhere.
#include "loaderfixture.h"
#include "moduleservice.h"
#include "patience.h"
#include "virtualdisplay.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

const QString WINE = QStringLiteral("/usr/lib/wine/wine64");
const QString WINESERVER = QStringLiteral("/usr/lib/wine/wineserver");
const QString SAMPLE_LAUNCHER = QStringLiteral(TOLVAR_SAMPLE_WINDOWS_LAUNCHER_FILE);
const QString HOLD_FILE_PROGRAM = QStringLiteral(TOLVAR_HOLD_FILE_PROGRAM);
// The update prompt's title: the prompt is answered Yes by pressing Enter in it.
const QString PROMPT_TITLE = QStringLiteral("拓瓦(tolvar)");
// Wine starts slowly, and without a window manager waits about two seconds whenever a window
// hides: a first start takes some twenty seconds on a quiet machine.
constexpr int WINE_RUN_MS = 240000;

// "C:\x\y" as this machine sees it inside `prefix`; "Z:\x" is the root of this machine.
QString unixPathOf(const QString &prefix, const QString &windowsPath)
{
    const QString rest = QString(windowsPath.mid(2)).replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (windowsPath.startsWith(QLatin1String("Z:"), Qt::CaseInsensitive))
        return rest;
    return prefix + QStringLiteral("/drive_c") + rest;
}

// This test runs on Linux, where QDir::toNativeSeparators leaves the slashes alone.
QString withBackslashes(QString path)
{
    return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QString windowsPathOf(const QString &unixPath)
{
    return QStringLiteral("Z:") + withBackslashes(QFileInfo(unixPath).absoluteFilePath());
}

QString withoutCarriageReturns(QString text)
{
    return text.remove(QLatin1Char('\r'));
}

// A Wine prefix of the test's own: its own registry, its own user folders (real folders, not
// Wine's links into the home folder) and its own wineserver, kept running between the loader's
// starts.
class WinePrefix
{
public:
    bool create(const QString &path, const QString &home, const QString &display)
    {
        prefix = path;
        homePath = home;
        displayName = display;
        const QString templatePath = qEnvironmentVariable("TOLVAR_WINE_TEMPLATE");
        if (!templatePath.isEmpty()) {
            // As the Windows stage copies it for each test program: Wine's own DLLs (never
            // written, hundreds of MB) as hard links, everything a run may change as copies.
            QProcess copy;
            copy.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral(R"(
copy_prefix() {
    local from=$1 to=$2 entry name
    for entry in "$from"/* "$from"/.[!.]*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry##*/}
        case "$name" in
        drive_c | windows) mkdir -p "$to/$name" && copy_prefix "$entry" "$to/$name" ;;
        system32 | winsxs) cp -al "$entry" "$to"/ ;;
        *) cp -a "$entry" "$to"/ ;;
        esac
    done
}
mkdir -p "$2" && copy_prefix "$1" "$2")"),
                                                     QStringLiteral("copy"), templatePath, prefix});
            if (!copy.waitForFinished(PATIENCE_MS) || copy.exitCode() != 0)
                return false;
        } else if (run({QStringLiteral("wineboot"), QStringLiteral("-i")}) != 0) {
            return false;
        }
        // Windows of their own on the display, not inside Wine's virtual desktop, so that the
        // prompt can be found by its title and answered. (Wine then waits about two seconds
        // whenever a window hides, which only costs time.)
        run({QStringLiteral("reg"), QStringLiteral("delete"),
             QStringLiteral("HKCU\\Software\\Wine\\Explorer"), QStringLiteral("/v"),
             QStringLiteral("Desktop"), QStringLiteral("/f")});
        const QStringList users = QDir(prefix + QStringLiteral("/drive_c/users"))
                                      .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
                                      .filter(QRegularExpression(QStringLiteral("^(?!Public$)")));
        if (users.size() != 1)
            return false;
        userName = users.first();
        // The folders a new prefix links to the home folder become real ones.
        const QString profile = prefix + QStringLiteral("/drive_c/users/") + userName;
        for (const QFileInfo &entry :
             QDir(profile).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            if (!entry.isSymLink())
                continue;
            QFile::remove(entry.absoluteFilePath());
            QDir().mkpath(entry.absoluteFilePath());
        }
        return true;
    }

    ~WinePrefix()
    {
        if (!prefix.isEmpty()) {
            QProcess kill;
            kill.setProcessEnvironment(environment());
            kill.start(WINESERVER, {QStringLiteral("-k")});
            kill.waitForFinished(PATIENCE_MS);
        }
    }

    QString path() const { return prefix; }
    QString profile() const { return QStringLiteral("C:\\users\\") + userName; }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("WINEPREFIX"), prefix);
        environment.insert(QStringLiteral("HOME"), homePath);
        environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
        environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
        environment.insert(QStringLiteral("WINEPATH"), qEnvironmentVariable("TOLVAR_WINE_PATH"));
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // Every program of the prefix on the test's own display, never the one this test was
        // started on nor none: Wine's explorer, which the first of them starts and which
        // outlives it, holds the desktop on that program's display, and the loader's windows
        // then fail on any other (BadWindow, or CreateWindowEx failing when it had none).
        environment.insert(QStringLiteral("DISPLAY"), displayName);
        return environment;
    }

    // Runs a Windows program to its end; its exit code, or -1.
    int run(const QStringList &commandLine, int timeoutMs = WINE_RUN_MS)
    {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(WINE, commandLine);
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        lastOutput = QString::fromUtf8(process.readAll());
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    // Makes `windowsFolder` the user's documents folder, as a user who moved it would.
    bool setDocumentsFolder(const QString &windowsFolder)
    {
        QDir().mkpath(unixPathOf(prefix, windowsFolder));
        const QString key = QStringLiteral(
            "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders");
        return run({QStringLiteral("reg"), QStringLiteral("add"), key, QStringLiteral("/v"),
                    QStringLiteral("Personal"), QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                    QStringLiteral("/d"), windowsFolder, QStringLiteral("/f")}) == 0;
    }

    QString lastOutput;

private:
    QString prefix;
    QString homePath;
    QString displayName;
    QString userName;
};

} // namespace

class TestWineLoaderRun : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void firstStartInstallsAndLaunches_data();
    void firstStartInstallsAndLaunches();
    void updateAnsweredYes();
    void heldFileKeepsOldModuleUntilNextStart();
    void installerPackageIsStarted();
    void forbiddenNameIsRefused();

private:
    // One start of the Windows loader; the update prompt is answered Yes when `answerYes`.
    LoaderRunResult runLoader(bool answerYes = false, const QStringList &arguments = {});
    QString userModulePath() const
    {
        return unixPathOf(prefix->path(), documents) + "/Tolvar/assets";
    }
    QString windowsModulePath() const
    {
        return QString(documents).replace(QLatin1Char('\\'), QLatin1Char('/')) +
               QStringLiteral("/Tolvar/assets");
    }
    QStringList launchLog() const;
    void publishStandardModules(ModuleService &service);

    QString loader;
    VirtualDisplay display;
    // Two of these tests at once on one machine (two clones testing side by side) make Wine fail
    // to create the loader's windows in the later one (CreateWindowEx fails, then the loader
    // crashes); one test at a time passes. The machine's whole runs under Wine take turns; a
    // lock whose holder has died is taken over at once.
    QLockFile turn{QDir::temp().filePath(QStringLiteral("tolvar-wine-loader-runs.lock"))};
    std::unique_ptr<QTemporaryDir> scratch;
    std::unique_ptr<WinePrefix> prefix;
    QString documents; // the Windows path of the user's documents folder
    QString launchLogPath;
};

void TestWineLoaderRun::initTestCase()
{
    loader = qEnvironmentVariable("TOLVAR_WINDOWS_LOADER");
    if (loader.isEmpty())
        QSKIP("no Windows loader given (TOLVAR_WINDOWS_LOADER): run by the Windows stage");
    QVERIFY2(QFileInfo(loader).isFile(), qPrintable(loader));
    QVERIFY2(QFileInfo(WINE).isExecutable(), "Wine (wine64) is missing");
    QVERIFY2(QFileInfo(SAMPLE_LAUNCHER).isFile(), qPrintable(SAMPLE_LAUNCHER));
    // Asked for by the Windows stage, a missing display is a failure, not a quiet pass.
    turn.setStaleLockTime(0);
    QVERIFY2(turn.tryLock(30 * 60 * 1000), "another whole run under Wine held the machine's turn");
    QVERIFY2(VirtualDisplay::available(),
             "the Windows loader's windows and its prompt need Xvfb and xdotool");
    QVERIFY2(display.start(), "Xvfb did not start");
}

void TestWineLoaderRun::init()
{
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
    QVERIFY(QDir().mkpath(scratch->filePath("home")));
    prefix = std::make_unique<WinePrefix>();
    QVERIFY2(prefix->create(scratch->filePath("prefix"), scratch->filePath("home"), display.name()),
             "the Wine prefix could not be made");
    documents = prefix->profile() + QStringLiteral("\\Documents");
    launchLogPath = scratch->filePath("launch.log");
}

void TestWineLoaderRun::cleanup()
{
    display.stopPressing();
    prefix.reset();
    scratch.reset();
}

void TestWineLoaderRun::publishStandardModules(ModuleService &service)
{
    service.publishStandardModules({"winx64/bin/tolvar.exe", readWholeBytes(SAMPLE_LAUNCHER)});
}

LoaderRunResult TestWineLoaderRun::runLoader(bool answerYes, const QStringList &arguments)
{
    QProcessEnvironment environment = prefix->environment();
    environment.insert(LOADER_SERVICE_VARIABLE, ModuleService::current());
    environment.insert("TOLVAR_LAUNCH_LOG", windowsPathOf(launchLogPath));
    // Only the display: the Windows Qt has its own platform plugin.
    environment.insert("DISPLAY", display.name());
    if (answerYes)
        display.pressEnterIn(PROMPT_TITLE);

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    LoaderRunResult result;
    process.start(WINE, QStringList{loader} + arguments);
    result.started = process.waitForStarted(PATIENCE_MS);
    // The service lives in this process: its events are served while the loader runs.
    result.finished =
        result.started &&
        serveEventsUntil([&] { return process.state() == QProcess::NotRunning; }, WINE_RUN_MS);
    if (!result.finished && result.started) {
        process.kill();
        process.waitForFinished();
    }
    display.stopPressing();
    result.exitCode = process.exitCode();
    result.exitStatus = process.exitStatus();
    result.log = QString::fromUtf8(process.readAll());
    const QString logFile = unixPathOf(prefix->path(), documents) + "/Tolvar/logs/loader.log";
    result.log += QStringLiteral("\n--- loader.log ---\n") + readWholeFile(logFile);
    return result;
}

QStringList TestWineLoaderRun::launchLog() const
{
    // The launcher runs detached and may still be writing when the loader has ended.
    QDeadlineTimer deadline(PATIENCE_MS);
    while (!QFileInfo::exists(launchLogPath) && !deadline.hasExpired())
        QThread::msleep(50);
    QThread::msleep(200);
    return readWholeFile(launchLogPath).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestWineLoaderRun::firstStartInstallsAndLaunches_data()
{
    QTest::addColumn<QString>("documentsFolder"); // empty: the profile's own
    QTest::addColumn<QStringList>("loaderArguments");

    QTest::newRow("the profile's documents folder") << QString() << QStringList();
    // Spaces, quotes and backslashes in the folders and in what the loader passes through: each
    // argument must reach the application whole through Windows' command-line rules.
    QTest::newRow("a user folder with Chinese characters and spaces, arguments passed through")
        << QStringLiteral("C:\\users\\张 伟\\我的 文档")
        << QStringList{"-open", "C:\\a b\\报告 1.tlv", "say \"hi\"", "trailing\\"};
}

void TestWineLoaderRun::firstStartInstallsAndLaunches()
{
    QFETCH(QString, documentsFolder);
    QFETCH(QStringList, loaderArguments);
    if (!documentsFolder.isEmpty()) {
        QVERIFY2(prefix->setDocumentsFolder(documentsFolder), qPrintable(prefix->lastOutput));
        documents = documentsFolder;
    }

    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    const LoaderRunResult run = runLoader(false, loaderArguments);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    // What a first start installs on Linux, the launcher being the Windows one.
    for (const QString key : {"winx64", "jetrt", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY2(service.packageRequests(key) == 1, qPrintable(key + "\n" + run.log));
    const QString modules = userModulePath();
    QCOMPARE(withoutCarriageReturns(readWholeFile(modules + "/ver.z")),
             ModuleService::standardLedgerAfterFirstStart());
    QCOMPARE(readWholeFile(modules + "/fonts/data.txt"), QString("fonts"));
    QCOMPARE(readWholeFile(modules + "/jetrt/lib/rt.txt"), QString("classes"));
    QCOMPARE(readWholeBytes(modules + "/winx64/bin/tolvar.exe"), readWholeBytes(SAMPLE_LAUNCHER));

    // Started by its path without extension, through Windows' command line: each argument
    // arrives whole, the context argument with the Windows folders in it.
    const QStringList lines = launchLog();
    QVERIFY2(lines.size() == 8, qPrintable(lines.join('\n') + "\n" + run.log));
    const QString m = windowsModulePath();
    QCOMPARE(lines.at(0), withBackslashes(m + "/winx64/bin/tolvar"));
    QCOMPARE(lines.at(1), QStringLiteral("-Xmx4g"));
    QCOMPARE(lines.at(2), "-javaagent:" + m + "/jetrt/libSJTS15008144.dll");
    QCOMPARE(lines.at(5).count(';'), 17);
    QVERIFY(lines.at(5).startsWith(m + "/jetrt/libXAWT15008144.dll;"));
    QCOMPARE(lines.at(6), QStringLiteral("com.brelvank.swttolvar.Tolvar"));
    const QString appDir =
        windowsPathOf(QFileInfo(loader).path()).replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString userData = QString(documents).replace('\\', '/') + "/Tolvar";
    QString passedThrough;
    for (const QString &argument : std::as_const(loaderArguments))
        passedThrough += argument + QLatin1Char(' ');
    QCOMPARE(lines.at(7).toLower(),
             (appDir + "<p>" + userData + "<p>" + passedThrough + "<p>winx64").toLower());
    // The launcher took the start-failure marker away, as a real application that came up.
    QVERIFY(!QFileInfo::exists(modules + "/run.locked"));
}

void TestWineLoaderRun::updateAnsweredYes()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    const LoaderRunResult first = runLoader();
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));

    // The first run's launcher runs detached: its line is awaited before the file goes, so
    // that it cannot land in the update run's log.
    QCOMPARE(launchLog().size(), 8);
    service.publish("fonts", "1.1", {{"fonts/data.txt", "fonts 1.1"}});
    QFile::remove(launchLogPath);
    const LoaderRunResult update = runLoader(true);
    QVERIFY2(update.finished && update.exitCode == 0, qPrintable(update.log));
    QTRY_VERIFY2_WITH_TIMEOUT(display.presses() > 0, qPrintable(update.log), 10000);
    QCOMPARE(readWholeFile(userModulePath() + "/fonts/data.txt"), QString("fonts 1.1"));
    QVERIFY(withoutCarriageReturns(readWholeFile(userModulePath() + "/ver.z"))
                .contains("\nfonts,1.1\n"));
    QCOMPARE(launchLog().size(), 8);
}

void TestWineLoaderRun::heldFileKeepsOldModuleUntilNextStart()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    const LoaderRunResult first = runLoader();
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QVERIFY(QFileInfo(HOLD_FILE_PROGRAM).isFile());

    // Another Windows program holds the module's file open, without sharing, for the whole
    // run: the update waits a while, then leaves the module as it was and says why.
    service.publish("fonts", "1.1",
                    {{"fonts/data.txt", "fonts 1.1"}, {"fonts/more/added.txt", "added"}});
    const QString modules = userModulePath();
    const QString held = scratch->filePath("held");
    const QString release = scratch->filePath("release");
    QProcess holder;
    holder.setProcessEnvironment(prefix->environment());
    holder.start(WINE, {HOLD_FILE_PROGRAM, windowsPathOf(modules + "/fonts/data.txt"),
                        windowsPathOf(held), windowsPathOf(release)});
    QVERIFY(holder.waitForStarted(PATIENCE_MS));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(held), WINE_RUN_MS);

    const LoaderRunResult whileHeld = runLoader(true);
    QVERIFY(writeWholeFile(release, "go"));
    QVERIFY(holder.waitForFinished(PATIENCE_MS));
    QVERIFY2(whileHeld.finished && whileHeld.exitCode == 0, qPrintable(whileHeld.log));
    QCOMPARE(readWholeFile(modules + "/fonts/data.txt"), QString("fonts"));
    QVERIFY(!QFileInfo::exists(modules + "/fonts/more"));
    QVERIFY(withoutCarriageReturns(readWholeFile(modules + "/ver.z")).contains("\nfonts,1.0\n"));
    // The cause and the file it met, never a damaged package.
    static const QRegularExpression heldFileNamed(
        QStringLiteral("文件被其他程序占用: [^\\n]*fonts[/\\\\]data\\.txt"));
    QVERIFY2(whileHeld.log.contains(heldFileNamed), qPrintable(whileHeld.log));
    QVERIFY2(!whileHeld.log.contains(QStringLiteral("ZIP 文件可能已损坏")),
             qPrintable(whileHeld.log));

    // The next start, with the file free, completes the update before anything else, and
    // neither fetches it again nor asks.
    const int fetched = service.packageRequests("fonts");
    const LoaderRunResult next = runLoader();
    QVERIFY2(next.finished && next.exitCode == 0, qPrintable(next.log));
    QCOMPARE(service.packageRequests("fonts"), fetched);
    QCOMPARE(readWholeFile(modules + "/fonts/data.txt"), QString("fonts 1.1"));
    QCOMPARE(readWholeFile(modules + "/fonts/more/added.txt"), QString("added"));
    QVERIFY(withoutCarriageReturns(readWholeFile(modules + "/ver.z")).contains("\nfonts,1.1\n"));
}

void TestWineLoaderRun::installerPackageIsStarted()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    // The sample launcher stands in for an installer: it records how it was started.
    service.publishRaw("sound", "1.0", readWholeBytes(SAMPLE_LAUNCHER), "sound-setup.exe");

    const LoaderRunResult run = runLoader();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    const QStringList lines = launchLog();
    QVERIFY2(lines.size() == 1, qPrintable(lines.join('\n') + "\n" + run.log));
    QVERIFY2(lines.first().endsWith(QStringLiteral("\\sound-setup.exe")),
             qPrintable(lines.first()));
    // The loader quit for the installer: nothing was recorded, the application not started.
    QVERIFY(!QFileInfo::exists(userModulePath() + "/ver.z"));
}

void TestWineLoaderRun::forbiddenNameIsRefused()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    // "aux.txt" names a device on Windows: written there, it would reach no file at all.
    service.publish("ui", "1.0", {{"ui/data.txt", "ui"}, {"ui/aux.txt", "a device's name"}});

    const LoaderRunResult run = runLoader();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    // Refused before anything was written, with the reason; the rest installed and started.
    QVERIFY(!QFileInfo::exists(userModulePath() + "/ui"));
    QVERIFY2(run.log.contains(QStringLiteral("文件名在 Windows 上不允许")), qPrintable(run.log));
    QVERIFY2(!run.log.contains(QStringLiteral("ZIP 文件可能已损坏")), qPrintable(run.log));
    QCOMPARE(readWholeFile(userModulePath() + "/svg/data.txt"), QString("svg"));
    QCOMPARE(launchLog().size(), 8);
}

QTEST_MAIN(TestWineLoaderRun)
#include "tst_wine_loaderrun.moc"
