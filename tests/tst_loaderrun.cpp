// Whole runs of the real loader executable against an update service on loopback, in a
// temporary home: what a user's machine holds afterwards, and what the application was
// started with.
#include "loaderfixture.h"
#include "modulepublisher.h"
#include "moduleservice.h"
#include "noisebytes.h"
#include "packagesigning.h"
#include "patience.h"
#include "virtualdisplay.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>

#include <algorithm>
#include <memory>

namespace {

const QString loaderProgram = QStringLiteral(TOLVAR_E2E_LOADER);
// Built with the public key of the tests' "vendor" key pair.
const QString signedLoaderProgram = QStringLiteral(TOLVAR_E2E_SIGNED_LOADER);

void publishStandardModules(ModuleService &service)
{
    service.publishStandardModules();
}

const QStringList MODULE_ORDER{"loader", "winx64", "jetrt", "core", "fonts",
                               "sound",  "copys",  "ui",    "svg"};

QString standardLedgerAfterFirstStart()
{
    return ModuleService::standardLedgerAfterFirstStart();
}

// What happens to one module's package between the vendor and the user.
enum class Interference
{
    None,
    PackageChanged,
    SignatureRemoved,
    SignedForAnotherModule,
    SignedForAnotherVersion,
};

// What a row of the log file test does to the service before the run.
using Arrange = std::function<void(ModuleService &)>;

} // namespace

Q_DECLARE_METATYPE(Interference)
Q_DECLARE_METATYPE(Arrange)

class TestLoaderRun : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void firstStartFetchesEveryModuleAndLaunches();
    void startFailureMarkerRefetchesRuntimeThenPlatform();
    void serviceDownStillLaunchesAndKeepsVersions();
    void firstStartWithoutServiceSaysWhy();
    void installerPackageIsStartedAndLoaderQuits_data();
    void installerPackageIsStartedAndLoaderQuits();
    void unsafePackagesAreNotUnpacked_data();
    void unsafePackagesAreNotUnpacked();
    void signedLoaderInstallsOnlyWhatIsSigned_data();
    void signedLoaderInstallsOnlyWhatIsSigned();
    void refusedPackageIsNotFetchedAgain();
    void answersInReverseOrderChangeNothing();
    void unansweredChecksCostOneTimeOut_data();
    void unansweredChecksCostOneTimeOut();
    void logFileSaysWhyWithTheAddress_data();
    void logFileSaysWhyWithTheAddress();
    void offerTheBuildWouldRefuseIsNotMade_data();
    void offerTheBuildWouldRefuseIsNotMade();
    void logTellsTheWholeRun();

private:
    LoaderRunResult runLoader(const QStringList &arguments = {},
                              const QString &program = loaderProgram);
    // A display of the test's own, where the message a failed start shows is answered.
    VirtualDisplay *answeringDisplay();

    std::unique_ptr<VirtualDisplay> display;

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestLoaderRun::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    paths = std::make_unique<LoaderPaths>(home->path());
}

LoaderRunResult TestLoaderRun::runLoader(const QStringList &arguments, const QString &program)
{
    return runLoaderProcess(program, *paths, arguments, PATIENCE_MS,
                            {{"TOLVAR_INSTALLER_RAN", paths->home + "/installer-ran"}});
}

VirtualDisplay *TestLoaderRun::answeringDisplay()
{
    if (!VirtualDisplay::available())
        return nullptr;
    if (!display) {
        display = std::make_unique<VirtualDisplay>();
        if (!display->start()) {
            display.reset();
            return nullptr;
        }
        display->pressEnterIn("拓瓦(tolvar)");
    }
    return display.get();
}

void TestLoaderRun::firstStartFetchesEveryModuleAndLaunches()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);

    const QStringList loaderArguments{"--alpha", "beta gamma"};
    const LoaderRunResult run = runLoader(loaderArguments);
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == 0, qPrintable(run.log));

    // Seven modules were forced, without a prompt; "loader" and "core" were only asked.
    for (const QString key : {"winx64", "jetrt", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY2(service.packageRequests(key) == 1, qPrintable(key));
    for (const QString key :
         {"loader", "winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY2(service.appcastRequests(key) == 1, qPrintable(key));

    QCOMPARE(readWholeFile(paths->ledgerPath()), standardLedgerAfterFirstStart());
    QCOMPARE(readWholeFile(paths->markerPath()), QString("first"));
    QCOMPARE(readWholeFile(paths->userModulePath + "/fonts/data.txt"), QString("fonts"));
    QCOMPARE(readWholeFile(paths->userModulePath + "/jetrt/lib/rt.txt"), QString("classes"));
    QVERIFY(QFileInfo(paths->userModulePath + '/' + recordingLauncherEntry().name).isExecutable());
    QCOMPARE(filesBelow(paths->downloadPath), QStringList());
    // Every line of the log says something: none is left empty after an install.
    const QString log = readWholeFile(paths->userDataPath + "/logs/loader.log");
    QVERIFY2(log.contains(" 安装完成 ") && !log.contains(" debug \"\"\n"), qPrintable(log));

    const QString appDir = QFileInfo(loaderProgram).absolutePath();
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()),
             expectedLaunchArguments(*paths, appDir, loaderArguments));
}

void TestLoaderRun::startFailureMarkerRefetchesRuntimeThenPlatform()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);

    QCOMPARE(runLoader().exitCode, 0);
    QCOMPARE(readWholeFile(paths->markerPath()), QString("first"));
    // The launcher has done its work and is gone before the next start, which would otherwise
    // leave a running application alone.
    QVERIFY(!waitForLaunchedArguments(paths->argumentsFile()).isEmpty());

    // The application "failed": the next start drops the runtime and fetches it again.
    QFile::remove(paths->argumentsFile());
    QVERIFY(writeWholeFile(paths->userModulePath + "/jetrt/stale.txt", "left from before"));
    QCOMPARE(runLoader().exitCode, 0);
    QCOMPARE(readWholeFile(paths->markerPath()), QString("second"));
    QCOMPARE(service.packageRequests("jetrt"), 2);
    QCOMPARE(service.packageRequests("winx64"), 1);
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/jetrt/stale.txt"));
    QVERIFY(QFileInfo::exists(paths->userModulePath + "/jetrt/lib/rt.txt"));
    QVERIFY(!waitForLaunchedArguments(paths->argumentsFile()).isEmpty());

    // Then the platform folder.
    QFile::remove(paths->argumentsFile());
    QCOMPARE(runLoader().exitCode, 0);
    QCOMPARE(readWholeFile(paths->markerPath()), QString("third"));
    QCOMPARE(service.packageRequests("jetrt"), 2);
    QCOMPARE(service.packageRequests("winx64"), 2);
    QVERIFY(!waitForLaunchedArguments(paths->argumentsFile()).isEmpty());
    QCOMPARE(readWholeFile(paths->ledgerPath()), standardLedgerAfterFirstStart());
}

void TestLoaderRun::serviceDownStillLaunchesAndKeepsVersions()
{
    const QString ledger = "loader,1.0.7\nwinx64,3.1\njetrt,4.0\ncore,4.0\nfonts,1.5\n"
                           "sound,1.5\ncopys,1.5\nui,1.5\nsvg,1.5\n";
    QVERIFY(installModules(*paths, MODULE_FOLDERS, ledger));

    // No service listens: the loader is handed a port nothing answers on.
    const LoaderRunResult run = runLoader();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    QCOMPARE(readWholeFile(paths->ledgerPath()), ledger);
    QCOMPARE(readWholeFile(paths->markerPath()), QString("first"));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
}

// Nothing installed and no service: the forced modules name no address, so nothing is
// downloaded (no window, no "Protocol \"\" is unknown"), and the application that cannot
// start is reported to the user, in the log and in the exit status.
void TestLoaderRun::firstStartWithoutServiceSaysWhy()
{
    VirtualDisplay *screen = answeringDisplay();
    if (!screen)
        QSKIP("answering the message needs Xvfb and xdotool");
    const int pressesBefore = screen->presses();

    QElapsedTimer clock;
    clock.start();
    const LoaderRunResult run =
        runLoaderProcess(loaderProgram, *paths, {}, PATIENCE_MS, screen->environment());
    qInfo("first start without service: exit code %d after %lld ms", run.exitCode, clock.elapsed());
    QVERIFY2(run.finished, qPrintable(run.log));
    QCOMPARE(run.exitStatus, QProcess::NormalExit);
    QVERIFY2(run.exitCode == 1, qPrintable(run.log));
    // The press is counted once the helper that made it has ended, which may be just after the
    // loader it answered.
    QTRY_VERIFY2_WITH_TIMEOUT(screen->presses() > pressesBefore, "no message was shown", 10000);

    QVERIFY2(!run.log.contains("Protocol"), qPrintable(run.log));
    QVERIFY2(!run.log.contains("下载"), qPrintable(run.log));
    QCOMPARE(run.log.count("检查失败 "), MODULE_ORDER.size());
    const QString logFile = readWholeFile(paths->userDataPath + "/logs/loader.log");
    QVERIFY2(
        logFile.contains(" warning 程序无法启动 ") &&
            logFile.contains("原因: \"缺少模块: 基础库, 运行库, 字体库, 音色库, 配置库, 界面库, "
                             "图片库 无法连接更新服务器，请检查网络连接后重试.\""),
        qPrintable(logFile));
    QVERIFY(!QFileInfo::exists(paths->argumentsFile()));
    // The missing modules are fetched at the next start; nothing there is to be dropped.
    QVERIFY(!QFileInfo::exists(paths->markerPath()));
}

void TestLoaderRun::installerPackageIsStartedAndLoaderQuits_data()
{
    QTest::addColumn<QString>("key");
    // The checks of the later modules are on their way when the installer starts; a forced
    // download of the next module would follow at once.
    QTest::newRow("later modules still to come") << "sound";
    // The application would be started beside the installer.
    QTest::newRow("the last module") << "svg";
}

void TestLoaderRun::installerPackageIsStartedAndLoaderQuits()
{
    QFETCH(QString, key);
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    service.publishRaw(key, "1.0", installerStandIn(), key + "-setup.exe");

    const LoaderRunResult run = runLoader();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    // The installer runs on its own after the loader has gone.
    QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo::exists(paths->home + "/installer-ran"),
                              qPrintable(run.log), 15000);
    // Nothing after the installer: no later module checked, fetched or asked about, no
    // completion and no application.
    const QStringList later = MODULE_ORDER.mid(MODULE_ORDER.indexOf(key) + 1);
    for (const QString &next : later) {
        const QString check =
            QStringLiteral("处理 \"http://127.0.0.1:%1/softver/index.php?lib=%2\"")
                .arg(service.port())
                .arg(next);
        QVERIFY2(!run.log.contains(check), qPrintable(run.log));
        QVERIFY2(service.packageRequests(next) == 0, qPrintable(next));
    }
    QVERIFY(!QFileInfo::exists(paths->ledgerPath()));
    QVERIFY(!QFileInfo::exists(paths->argumentsFile()));
    QVERIFY(QFileInfo::exists(paths->downloadPath + '/' + key + "-setup.exe"));

    // The modules unpacked before the loader quit are in place but not recorded; their
    // journals name their versions, so the next start records them without fetching them
    // again or asking anyone (a question here would never be answered and the run would not
    // end) and completes.
    QFile::remove(paths->argumentsFile());
    service.publish(key, "1.0", {{key + "/data.txt", key.toUtf8()}});
    const LoaderRunResult next = runLoader();
    QVERIFY2(next.finished && next.exitCode == 0, qPrintable(next.log));
    QCOMPARE(service.packageRequests("fonts"), 1);
    QCOMPARE(readWholeFile(paths->ledgerPath()), standardLedgerAfterFirstStart());
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
}

void TestLoaderRun::unsafePackagesAreNotUnpacked_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QList<TestZipEntry>>("entries");
    // Relative to the Documents folder that holds the loader's, whose parent is the home
    // folder (on Windows the profile).
    QTest::addColumn<QString>("escapedPath");

    QTest::newRow("parent component")
        << "fonts" << QList<TestZipEntry>{{"fonts/ok.txt", "ok"}, {"fonts/../../escape.txt", "out"}}
        << "Tolvar/escape.txt";
    TestZipEntry link{"sound/link", "../../..", {}, true};
    QTest::newRow("link then a file through it")
        << "sound" << QList<TestZipEntry>{link, {"sound/link/evil.txt", "out"}} << "../evil.txt";
}

void TestLoaderRun::unsafePackagesAreNotUnpacked()
{
    QFETCH(QString, key);
    QFETCH(QList<TestZipEntry>, entries);
    QFETCH(QString, escapedPath);

    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    service.publish(key, "1.0", entries);

    const LoaderRunResult run = runLoader();
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    const QString documents = QFileInfo(paths->userDataPath).path();
    QVERIFY(!QFileInfo::exists(documents + '/' + escapedPath));
    QVERIFY(!QFileInfo::exists(paths->userModulePath + '/' + key));
    // Everything below the home folder, and below the Documents folder where that lies outside
    // it (Windows' known folder).
    QStringList everything = filesBelow(paths->home);
    if (!documents.startsWith(paths->home + '/'))
        everything += filesBelow(documents);
    for (const QString &file : everything)
        QVERIFY2(!file.endsWith("escape.txt") && !file.endsWith("evil.txt"), qPrintable(file));
    // The version stays, the package is kept, and the next module is still installed.
    QString expected = standardLedgerAfterFirstStart();
    expected.replace(key + ",1.0", key + ",0.0");
    QCOMPARE(readWholeFile(paths->ledgerPath()), expected);
    QVERIFY(QFileInfo::exists(paths->downloadPath + '/' + key + "-1.0.zip"));
    QCOMPARE(readWholeFile(paths->userModulePath + "/copys/data.txt"), QString("copys"));
    QVERIFY2(run.log.contains("解压失败，ZIP 文件可能已损坏"), qPrintable(run.log));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
}

void TestLoaderRun::signedLoaderInstallsOnlyWhatIsSigned_data()
{
    QTest::addColumn<Interference>("interference");
    QTest::addColumn<QString>("key"); // the module interfered with

    QTest::newRow("every package as signed") << Interference::None << QString();
    QTest::newRow("one package changed on the way") << Interference::PackageChanged << "fonts";
    QTest::newRow("one signature taken away") << Interference::SignatureRemoved << "sound";
    QTest::newRow("another module's signed package")
        << Interference::SignedForAnotherModule << "ui";
    QTest::newRow("a signature for an older version")
        << Interference::SignedForAnotherVersion << "svg";
}

// A first start with a loader that holds the vendor's public key, against a service that signs
// every package: whatever is changed between vendor and user is not installed, and everything
// else is, up to the application's start.
void TestLoaderRun::signedLoaderInstallsOnlyWhatIsSigned()
{
    QFETCH(Interference, interference);
    QFETCH(QString, key);

    ModuleService service;
    QVERIFY(service.listen());
    service.signWith("vendor");
    publishStandardModules(service);
    switch (interference) {
    case Interference::None:
        break;
    case Interference::PackageChanged:
        service.tamperWithPackage(key);
        break;
    case Interference::SignatureRemoved:
        service.setSignature(key, QString());
        break;
    case Interference::SignedForAnotherModule:
        // The copys package, validly signed, served as this module's.
        service.publishRaw(key, "1.0", service.package("copys"), key + "-1.0.zip");
        service.setSignature(
            key, PackageSigning::sign("vendor", "copys", "1.0", service.package("copys")));
        break;
    case Interference::SignedForAnotherVersion:
        service.setSignature(key, PackageSigning::sign("vendor", key, "0.9", service.package(key)));
        break;
    }

    const LoaderRunResult run = runLoader({}, signedLoaderProgram);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    QString ledger = standardLedgerAfterFirstStart();
    if (!key.isEmpty()) {
        // Refused: nothing of it unpacked or left in the download folder, its version kept.
        QVERIFY(!QFileInfo::exists(paths->userModulePath + '/' + key));
        const QString installed = key + ",1.0";
        QVERIFY(ledger.contains(installed));
        ledger.replace(installed, key + ",0.0");
        const QString warning = QStringLiteral("安装包签名无效 \"http://127.0.0.1:%1/softver/"
                                               "index.php?lib=%2\"")
                                    .arg(service.port())
                                    .arg(key);
        QVERIFY2(run.log.contains(warning), qPrintable(run.log));
    } else {
        QVERIFY2(!run.log.contains("安装包签名无效"), qPrintable(run.log));
    }
    QCOMPARE(readWholeFile(paths->ledgerPath()), ledger);
    QCOMPARE(filesBelow(paths->downloadPath), QStringList());
    for (const QString other : {"winx64", "jetrt", "fonts", "sound", "copys", "ui", "svg"}) {
        if (other != key)
            QVERIFY2(QFileInfo::exists(paths->userModulePath + '/' + other), qPrintable(other));
    }
    QCOMPARE(readWholeFile(paths->userModulePath + "/jetrt/lib/rt.txt"), QString("classes"));

    const QString appDir = QFileInfo(signedLoaderProgram).absolutePath();
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()),
             expectedLaunchArguments(*paths, appDir, {}));
}

// A package refused for its content leaves its module missing: fetched at every start, it would
// only be refused again. Its version is remembered (with the package's digest) and skipped,
// said once per start, until the service offers another version.
void TestLoaderRun::refusedPackageIsNotFetchedAgain()
{
    ModuleService service;
    QVERIFY(service.listen());
    service.signWith("vendor");
    publishStandardModules(service);
    service.publish("fonts", "1.0", {{"fonts/ok.txt", "ok"}, {"fonts/aux.txt", "a device"}});

    const LoaderRunResult first = runLoader({}, signedLoaderProgram);
    QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
    QCOMPARE(service.packageRequests("fonts"), 1);
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/fonts"));
    QVERIFY2(first.log.contains("name not allowed on Windows"), qPrintable(first.log));
    QVERIFY2(!first.log.contains("ZIP 文件可能已损坏"), qPrintable(first.log));
    QCOMPARE(readWholeFile(paths->userModulePath + "/sound/data.txt"), QString("sound"));

    // The application started, as it removes the start-failure marker, so that the next
    // starts do not take the modules it runs on for the cause of a failed start.
    QVERIFY(QFile::remove(paths->markerPath()));
    const LoaderRunResult second = runLoader({}, signedLoaderProgram);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QCOMPARE(service.packageRequests("fonts"), 1);
    const QString skipped =
        QStringLiteral("不再下载已拒绝的安装包 \"http://127.0.0.1:%1/softver/"
                       "index.php?lib=fonts\" 版本: \"1.0\" SHA-256: %2")
            .arg(service.port())
            .arg(QString::fromLatin1(
                QCryptographicHash::hash(service.package("fonts"), QCryptographicHash::Sha256)
                    .toHex()));
    QVERIFY2(second.log.count(skipped) == 1, qPrintable(second.log));
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/fonts"));

    // Another version is fetched as usual, and the refusal is forgotten once it is installed.
    service.publish("fonts", "1.1", {{"fonts/ok.txt", "fixed"}});
    QVERIFY(QFile::remove(paths->markerPath()));
    const LoaderRunResult third = runLoader({}, signedLoaderProgram);
    QVERIFY2(third.finished && third.exitCode == 0, qPrintable(third.log));
    QCOMPARE(service.packageRequests("fonts"), 1); // of the package of 1.1
    QCOMPARE(service.http().requestCount("/packages/fonts-1.0.zip"), 1);
    QVERIFY2(!third.log.contains("不再下载已拒绝的安装包"), qPrintable(third.log));
    QCOMPARE(readWholeFile(paths->userModulePath + "/fonts/ok.txt"), QString("fixed"));
    QVERIFY(readWholeFile(paths->ledgerPath()).contains("fonts,1.1\n"));
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/refused.versions"));
}

// Every check is asked at once and the answers come last module first, each held until the
// ones after it are answered: the run must be the one it is with answers in module order.
void TestLoaderRun::answersInReverseOrderChangeNothing()
{
    QStringList reverse = MODULE_ORDER;
    std::reverse(reverse.begin(), reverse.end());
    struct Run
    {
        QString log;
        QString ledger;
        QStringList launched;
        QStringList files;
    };
    auto runWith = [](const QStringList &order, Run &out) {
        QTemporaryDir runHome;
        QVERIFY(runHome.isValid());
        const LoaderPaths runPaths(runHome.path());
        ModuleService service;
        QVERIFY(service.listen());
        publishStandardModules(service);
        service.answerChecksInOrder(order);
        // A loader that asks one module at a time would wait for ever on the first answer here,
        // and give up after nine time-outs in a row.
        const LoaderRunResult run =
            runLoaderProcess(loaderProgram, runPaths, {"--alpha"}, PATIENCE_MS,
                             {{"TOLVAR_INSTALLER_RAN", runPaths.home + "/installer-ran"}});
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
        for (const QString &key : MODULE_ORDER)
            QVERIFY2(service.appcastRequests(key) == 1, qPrintable(key));
        out.log = QString(run.log)
                      .replace(runPaths.home, "<home>")
                      .replace(service.baseUrl(), "<service>");
        out.ledger = readWholeFile(runPaths.ledgerPath());
        out.launched = waitForLaunchedArguments(runPaths.argumentsFile());
        out.launched.replaceInStrings(runPaths.home, "<home>");
        // What was unpacked; the loader's own bookkeeping beside it may still be settling
        // while the started application runs.
        for (const QString &file : filesBelow(runPaths.userModulePath)) {
            if (file.contains('/'))
                out.files.append(file);
        }
    };

    Run inOrder;
    runWith(MODULE_ORDER, inOrder);
    if (QTest::currentTestFailed())
        return;
    Run reversed;
    runWith(reverse, reversed);
    if (QTest::currentTestFailed())
        return;

    // The loader's own lines, in Chinese or a quoted value; the platform's English notices
    // (a window that cannot size itself off screen, a missing runtime folder) are not its
    // decisions.
    const auto ownLines = [](const QString &log) {
        QStringList lines;
        for (const QString &line : log.split('\n')) {
            if (!line.isEmpty() && (line.at(0).unicode() > 0x7f || line.startsWith('"')))
                lines.append(line);
        }
        return lines;
    };
    QCOMPARE(ownLines(reversed.log), ownLines(inOrder.log));
    QCOMPARE(reversed.ledger, standardLedgerAfterFirstStart());
    QCOMPARE(reversed.ledger, inOrder.ledger);
    QCOMPARE(reversed.launched.size(), 7);
    QCOMPARE(reversed.launched, inOrder.launched);
    QCOMPARE(reversed.files, inOrder.files);
}

void TestLoaderRun::unansweredChecksCostOneTimeOut_data()
{
    QTest::addColumn<QStringList>("silent");   // modules whose check is never answered
    QTest::addColumn<bool>("installedBefore"); // or a first start
    QTest::addColumn<QString>("ledgerAfter");

    const QString installed = "loader,1.0.7\nwinx64,1.2\njetrt,2.0\ncore,2.0\nfonts,1.0\n"
                              "sound,1.0\ncopys,1.0\nui,1.0\nsvg,3.0\n";
    QTest::newRow("silent service") << MODULE_ORDER << true << installed;
    QString partly = standardLedgerAfterFirstStart();
    partly.replace("fonts,1.0", "fonts,0.0").replace("ui,1.0", "ui,0.0");
    QTest::newRow("some modules never answered")
        << QStringList{"loader", "fonts", "ui"} << false << partly;
}

// A service that takes the checks in and never answers (a firewall swallowing packets, a
// captive portal) holds the start for one time-out, not one per module. The answered modules
// are installed and the others handled as unanswered, each in its turn.
void TestLoaderRun::unansweredChecksCostOneTimeOut()
{
    QFETCH(QStringList, silent);
    QFETCH(bool, installedBefore);
    QFETCH(QString, ledgerAfter);

    if (installedBefore) {
        QVERIFY(installModules(*paths, MODULE_FOLDERS, ledgerAfter));
    }
    // The waits are counted in rounds rather than in seconds, which a busy machine stretches:
    // the silent checks that reach the service first are round one, and one that reaches it
    // only after a check of round n was given up on is of round n + 1. A loader that asked one
    // module at a time would make a round per silent module.
    auto rounds = std::make_shared<int>(0);
    auto givenUpRound = std::make_shared<int>(0); // the latest round a check was given up in
    ModuleService service;
    QVERIFY(service.listen());
    publishStandardModules(service);
    for (const QString &key : silent) {
        service.answerAppcast(key, [rounds, givenUpRound](const TestHttpServer::Request &,
                                                          QTcpSocket *socket) {
            const int round = *givenUpRound + 1;
            *rounds = qMax(*rounds, round);
            QObject::connect(socket, &QTcpSocket::disconnected, socket,
                             [givenUpRound, round] { *givenUpRound = qMax(*givenUpRound, round); });
        });
    }

    const LoaderRunResult run =
        runLoaderProcess(loaderProgram, *paths, {}, PATIENCE_MS,
                         {{"TOLVAR_INSTALLER_RAN", paths->home + "/installer-ran"}});
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
    // The network layer opens at most six connections to one server at a time, so nine silent
    // checks take two rounds; a few take one.
    QVERIFY2(*rounds >= 1 && *rounds <= (silent.size() > 6 ? 2 : 1),
             qPrintable(QString::number(*rounds)));

    for (const QString &key : MODULE_ORDER)
        QVERIFY2(service.appcastRequests(key) == 1, qPrintable(key));
    // A check given up on is not read from after it was closed.
    QVERIFY2(!run.log.contains("device not open"), qPrintable(run.log));
    QCOMPARE(readWholeFile(paths->ledgerPath()), ledgerAfter);
    QCOMPARE(readWholeFile(paths->markerPath()), QString("first"));
    for (const QString key : {"winx64", "jetrt", "fonts", "sound", "copys", "ui", "svg"}) {
        QVERIFY2(QFileInfo::exists(paths->userModulePath + '/' + key) ==
                     (installedBefore || !silent.contains(key)),
                 qPrintable(key));
    }
    // Each module in its turn, the unanswered ones included.
    QStringList turns;
    for (const QString &line : run.log.split('\n')) {
        if (line.startsWith("处理 "))
            turns.append(line.section("lib=", 1).chopped(1));
    }
    QCOMPARE(turns, MODULE_ORDER);
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
}

void TestLoaderRun::logFileSaysWhyWithTheAddress_data()
{
    QTest::addColumn<bool>("signedLoader");
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<bool>("launched"); // the application was started at the end
    // Patterns of lines the log file must hold, in this order, each after a time stamp and a
    // level; "{service}" stands for the service's base address.
    QTest::addColumn<QStringList>("expected");

    const QString check = R"("{service}/softver/index\.php\?lib=sound")";
#ifdef Q_OS_WIN
    // The system's own text for a missing program, which each Windows version (and Wine)
    // words in its own way and language.
    const QString missingProgramReason = R"([^"]+)";
#else
    const QString missingProgramReason = "No such file or directory";
#endif
    const QString fontsPackage = R"("{service}/packages/fonts-1\.0\.zip")";
    QTest::newRow("check answered 503") << false << Arrange([](ModuleService &service) {
        service.answerAppcast("sound", [](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::respond(socket, 503, "busy\n");
        });
    }) << true << QStringList{"warning 检查失败 " + check + R"( "HTTP 503" )"};
    QTest::newRow("check never answered")
        << false << Arrange([](ModuleService &service) {
               service.answerAppcast("sound", [](const TestHttpServer::Request &, QTcpSocket *) {});
           })
        << true
        << QStringList{
               "warning 检查失败 " + check +
               R"re( "no answer" "header not complete within 10000 ms \(silent, or header too long\)")re"};
    // Cut off half-way every time: each retry says why and how much is on disk, each next try
    // where it continues, and the last one that the download failed.
    QStringList dropped;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        dropped << "warning 下载重试 " + fontsPackage + " 原因: .* 第 " + QString::number(attempt) +
                       R"( 次, 等待 \d+ ms, 已有字节 \d+)"
                << "debug 下载续传 " + fontsPackage + R"( 从字节 \d+)";
    }
    dropped << "warning 下载失败 " + fontsPackage + R"( 原因: .* 已有字节 \d+)";
    QTest::newRow("download cut off on every try") << false << Arrange([](ModuleService &service) {
        const QByteArray package = service.package("fonts");
        service.http().route("/packages/fonts-1.0.zip", [package](
                                                            const TestHttpServer::Request &request,
                                                            QTcpSocket *socket) {
            // Each answer, whole or partial, ends half-way through what it announces.
            qint64 from = 0;
            const QByteArray range = request.header("range");
            if (range.startsWith("bytes=") && range.endsWith('-'))
                from = range.mid(6, range.size() - 7).toLongLong();
            if (from == 0) {
                TestHttpServer::respondTruncated(socket, package, package.size() / 2,
                                                 {{"ETag", "\"v1\""}});
                return;
            }
            const qint64 rest = package.size() - from;
            socket->write("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: "
                          "bytes " +
                          QByteArray::number(from) + '-' + QByteArray::number(package.size() - 1) +
                          '/' + QByteArray::number(package.size()) +
                          "\r\nContent-Length: " + QByteArray::number(rest) +
                          "\r\nConnection: close\r\n\r\n" + package.mid(from, rest / 2));
            socket->disconnectFromHost();
        });
    }) << true << dropped;
    QTest::newRow("package fails its signature")
        << true << Arrange([](ModuleService &service) { service.tamperWithPackage("fonts"); })
        << true
        << QStringList{R"(warning 安装包签名无效 "{service}/softver/index\.php\?lib=fonts" )" +
                       fontsPackage};
    QTest::newRow("unsafe archive")
        << false << Arrange([](ModuleService &service) {
               service.publish("copys", "1.0",
                               {{"copys/ok.txt", "ok"}, {"copys/../../escape.txt", "out"}});
           })
        << true
        << QStringList{
               R"(warning 拒绝解压 "{service}/softver/index\.php\?lib=copys" 文件: ".*/copys-1\.0\.zip" 条目: )"};
    QTest::newRow("application cannot be started")
        << false << Arrange([](ModuleService &service) {
               service.publish("winx64", "1.2", {{"winx64/ic_launcher.png", "no launcher"}});
           })
        << false
        << QStringList{R"(warning 程序无法启动 ".*/Documents/Tolvar/assets/winx64/bin/tolvar" )"
                       R"(原因: "启动程序无法运行: )" +
                       missingProgramReason + '"'};
}

// A run in which something fails leaves the reason in the log file a user can send: one line
// per failure, with its time, its level, why and the address it concerns. The run still ends
// with the application started, when it can be.
void TestLoaderRun::logFileSaysWhyWithTheAddress()
{
    QFETCH(bool, signedLoader);
    QFETCH(Arrange, arrange);
    QFETCH(bool, launched);
    QFETCH(QStringList, expected);

    // An application that cannot be started is reported in a message someone has to answer.
    VirtualDisplay *screen = launched ? nullptr : answeringDisplay();
    if (!launched && !screen)
        QSKIP("answering the message needs Xvfb and xdotool");

    ModuleService service;
    QVERIFY(service.listen());
    if (signedLoader)
        service.signWith("vendor");
    publishStandardModules(service);
    arrange(service);

    const LoaderRunResult run =
        runLoaderProcess(signedLoader ? signedLoaderProgram : loaderProgram, *paths, {},
                         PATIENCE_MS, screen ? screen->environment() : QHash<QString, QString>());
    QVERIFY2(run.finished && run.exitCode == (launched ? 0 : 1), qPrintable(run.log));
    if (launched)
        QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);

    const QString logPath = paths->userDataPath + "/logs/loader.log";
    const QStringList lines = readWholeFile(logPath).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty(), qPrintable(logPath));
    const QRegularExpression stampAndLevel(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (debug|info|warning|critical|fatal) \S)");
    for (const QString &line : lines)
        QVERIFY2(stampAndLevel.match(line).hasMatch(), qPrintable(line));

    const QString base = QRegularExpression::escape(service.baseUrl());
    qsizetype from = 0;
    for (QString pattern : expected) {
        pattern.replace("{service}", base);
        const QRegularExpression wanted(R"(^\S+Z )" + pattern);
        QVERIFY2(wanted.isValid(), qPrintable(pattern));
        qsizetype at = from;
        while (at < lines.size() && !wanted.match(lines.at(at)).hasMatch())
            ++at;
        QVERIFY2(at < lines.size(), qPrintable(pattern + "\nwarnings after the line before:\n" +
                                               lines.mid(from).filter(" warning ").join('\n')));
        from = at + 1;
    }
}

void TestLoaderRun::offerTheBuildWouldRefuseIsNotMade_data()
{
    QTest::addColumn<Arrange>("arrange"); // what the service says about fonts 1.1
    QTest::addColumn<QString>("reason");

    QTest::newRow("package without a signature") << Arrange([](ModuleService &service) {
        service.publish("fonts", "1.1", {{"fonts/data.txt", "fonts 1.1"}});
        service.setSignature("fonts", QString());
    }) << "the appcast gives no signature for the package";
    QTest::newRow("open-url of a file") << Arrange([](ModuleService &service) {
        service.answerAppcast("fonts", [](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::respond(socket, 200,
                                    R"({"updates": {"windows": {"latest-version": "1.1",
                           "open-url": "file:///tmp/tolvar-evil.desktop"}}})");
        });
    }) << "the address to open is not an http or https page: file:///tmp/tolvar-evil.desktop";
}

// A loader that verifies packages, on a display where every update prompt is answered Yes at
// once, against a service offering an update this loader must not act on: an unsigned package
// or an address to open that is no web page. Start after start there is no prompt, no download
// and nothing opened; each run says why once, and starts the application.
void TestLoaderRun::offerTheBuildWouldRefuseIsNotMade()
{
    QFETCH(Arrange, arrange);
    QFETCH(QString, reason);
    if (!VirtualDisplay::available())
        QSKIP("answering an update prompt needs Xvfb and xdotool");
    VirtualDisplay display;
    QVERIFY2(display.start(), "Xvfb did not start");

    // Everything installed at the versions the service publishes.
    QVERIFY(installModules(*paths, MODULE_FOLDERS, standardLedgerAfterFirstStart()));
    const QString openedFile = paths->home + "/opened";
#ifndef Q_OS_WIN
    // The desktop's opener, first on the path: it notes what it is asked to open. Windows
    // opens through the shell, which has no stand-in here: there the refusal in the log and
    // the prompt that never came say that nothing was opened.
    const QString opener = paths->home + "/bin/xdg-open";
    QVERIFY(writeWholeFile(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$TOLVAR_OPENED\"\n"));
    QVERIFY(QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
#endif

    ModuleService service;
    QVERIFY(service.listen());
    service.signWith("vendor");
    publishStandardModules(service);
    arrange(service);

    QHash<QString, QString> environment = display.environment();
    environment.insert("TOLVAR_INSTALLER_RAN", paths->home + "/installer-ran");
#ifndef Q_OS_WIN
    environment.insert("TOLVAR_OPENED", openedFile);
    environment.insert("PATH", paths->home + "/bin:" + qEnvironmentVariable("PATH"));
    environment.remove("BROWSER");
    environment.remove("DEFAULT_BROWSER");
#endif
    display.pressEnterIn("拓瓦(tolvar)");
    QStringList logs;
    for (int start = 1; start <= 2; ++start) {
        QFile::remove(paths->argumentsFile());
        const LoaderRunResult run =
            runLoaderProcess(signedLoaderProgram, *paths, {}, PATIENCE_MS, environment);
        QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));
        QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
        logs.append(run.log);
        // The marker is the application's to remove; the next start is not one after a failure.
        QFile::remove(paths->markerPath());
    }
    display.stopPressing();

    QCOMPARE(service.appcastRequests("fonts"), 2);
    QCOMPARE(service.packageRequests("fonts"), 0);
    QVERIFY2(!QFileInfo::exists(openedFile), qPrintable(readWholeFile(openedFile)));
    QCOMPARE(display.presses(), 0);
    QCOMPARE(readWholeFile(paths->ledgerPath()), standardLedgerAfterFirstStart());
    QCOMPARE(readWholeFile(paths->userModulePath + "/fonts/data.txt"), QString("installed"));
    for (const QString &log : std::as_const(logs)) {
        const QStringList refusals = log.split('\n').filter("拒绝提供更新");
        QVERIFY2(refusals.size() == 1, qPrintable(log));
        QVERIFY2(refusals.first().contains("lib=fonts") && refusals.first().contains(reason),
                 qPrintable(refusals.first()));
    }
}

// One run that meets each outcome a module can have: up to date, declined at the prompt (the
// real prompt, answered No), installed by a delta (answered Yes), failed (its package is
// gone from the service). The log tells the run in lines of its own beside the Chinese ones:
// a header, one line per module in table order, and a summary before the application starts.
void TestLoaderRun::logTellsTheWholeRun()
{
    if (!VirtualDisplay::available())
        QSKIP("answering the update prompts needs Xvfb and xdotool");
    VirtualDisplay display;
    QVERIFY2(display.start(), "Xvfb did not start");

    // fonts 1.0 and 1.1 as the vendor's tool publishes them, with the delta between them.
    QTemporaryDir vendor;
    QVERIFY(vendor.isValid());
    const QString published = vendor.path() + "/published";
    for (const QString version : {"1.0", "1.1"}) {
        const QString source = vendor.path() + "/src-" + version;
        QVERIFY(writeWholeFile(source + "/glyphs.bin", noiseBytes(7, 256 * 1024)));
        QVERIFY(writeWholeFile(source + "/index.txt", "fonts " + version.toUtf8()));
        PublishRequest request;
        request.root = published;
        request.key = "fonts";
        request.version = version;
        request.sourceDir = source;
        request.baseUrl = "http://127.0.0.1/packages";
        ModulePublisher publisher(request);
        QVERIFY(publisher.publish());
    }
    const QByteArray delta = readWholeBytes(published + "/packages/fonts-1.1-from-1.0.delta.zip");
    QVERIFY(!delta.isEmpty());

    // Everything recorded at 1.0; the svg folder is gone, fonts holds its 1.0 package.
    QVERIFY(installModules(*paths, {"winx64", "jetrt", "core", "sound", "copys", "ui"},
                           ModuleService::installedLedger()));
    QVERIFY(!JlCompress::extractDir(published + "/packages/fonts-1.0.zip", paths->userModulePath)
                 .isEmpty());

    ModuleService service;
    QVERIFY(service.listen());
    service.signWith("vendor");
    service.publishVersionOnly("loader", "1.0.7");
    for (const QString key : {"winx64", "jetrt", "sound", "copys", "ui"})
        service.publishVersionOnly(key, "1.0");
    service.publish("core", "2.0", {{"core/core.txt", "core 2.0"}});
    service.publishRaw("fonts", "1.1", readWholeBytes(published + "/packages/fonts-1.1.zip"),
                       "fonts-1.1.zip");
    service.publishDelta("fonts", "1.0", delta, "fonts-1.1-from-1.0.delta.zip");
    service.publish("svg", "1.0", {{"svg/data.txt", "svg"}}, "svg-1.0.zip");
    service.http().route("/packages/svg-1.0.zip",
                         [](const TestHttpServer::Request &, QTcpSocket *socket) {
                             TestHttpServer::respond(socket, 404, "gone\n");
                         });

    // The core prompt comes first (No), then the fonts prompt (Yes).
    display.answerInTurn("拓瓦(tolvar)", {"Escape", "Return"});
    QProcess loader;
    QVERIFY(startLoaderProcess(loader, signedLoaderProgram, *paths, {}, display.environment()));
    const qint64 pid = loader.processId();
    QSignalSpy finished(&loader, &QProcess::finished);
    QVERIFY2(finished.wait(PATIENCE_MS), qPrintable(QString::fromUtf8(loader.readAll())));
    display.stopPressing();
    QVERIFY2(loader.exitStatus() == QProcess::NormalExit && loader.exitCode() == 0,
             qPrintable(QString::fromUtf8(loader.readAll())));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
    QCOMPARE(service.packageRequests("core"), 0);
    QCOMPARE(service.deltaRequests("fonts", "1.0"), 1);

    const QString log = readWholeFile(paths->userDataPath + "/logs/loader.log");
    // The Chinese lines stay; the new ones come beside them.
    QVERIFY2(log.contains(" 成功应用增量包 ") && log.contains(" warning 下载失败 "),
             qPrintable(log));
    const QStringList told = log.split('\n').filter(" run-");
    const QString sizeOfDelta = QString::number(delta.size());
    const QStringList expected{
        R"(run-start version=\S+ service=)" + QRegularExpression::escape(service.baseUrl()) +
            R"( verified=yes os="[^"]+" kernel=("[^"]+"|\S+) pid=)" + QString::number(pid) +
            R"( qt=6\.\S+)",
        "run-module module=loader outcome=up-to-date version=1.0.7",
        "run-module module=winx64 outcome=up-to-date version=1.0",
        "run-module module=jetrt outcome=up-to-date version=1.0",
        "run-module module=core outcome=declined version=2.0 from=1.0",
        "run-module module=fonts outcome=installed kind=delta version=1.1 from=1.0 bytes=" +
            sizeOfDelta + R"( seconds=\d+\.\d)",
        "run-module module=sound outcome=up-to-date version=1.0",
        "run-module module=copys outcome=up-to-date version=1.0",
        "run-module module=ui outcome=up-to-date version=1.0",
        R"(run-module module=svg outcome=failed version=1.0 reason="download: HTTP 404: [^"]*")",
        "run-end installed=1 up-to-date=6 declined=1 skipped=0 failed=1 bytes=" + sizeOfDelta +
            R"( seconds=\d+\.\d launch=started)"};
    QVERIFY2(told.size() == expected.size(), qPrintable(told.join('\n')));
    for (int i = 0; i < expected.size(); ++i) {
        const QRegularExpression wanted(R"(^\S+Z info )" + expected.at(i) + '$');
        QVERIFY2(wanted.isValid(), qPrintable(expected.at(i)));
        QVERIFY2(wanted.match(told.at(i)).hasMatch(),
                 qPrintable(told.at(i) + "\nexpected: " + expected.at(i)));
    }
}

QTEST_GUILESS_MAIN(TestLoaderRun)
#include "tst_loaderrun.moc"
