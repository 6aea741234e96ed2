// Whole runs of the real loader against a hostile update service and planted files: each row
// of the one table says what the service or the user's folders hold, and what must hold after
// the run. Rows marked signed run the loader built with the tests' vendor public key.
#include "loaderfixture.h"
#include "moduleservice.h"
#include "packagesigning.h"
#include "patience.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

#include <csignal>

namespace {

const QString loaderProgram = QStringLiteral(TOLVAR_E2E_LOADER);
// Built with the public key of the tests' "vendor" key pair.
const QString signedLoaderProgram = QStringLiteral(TOLVAR_E2E_SIGNED_LOADER);

// What a row's arrangement and check work with.
struct Scene
{
    ModuleService &service;
    const LoaderPaths &paths;
    bool signedLoader = false;
    // Runs the loader of the row once; an arrangement may use it for an earlier start.
    std::function<LoaderRunResult()> run;
    // Called after the check, whatever it found: ends what the row started.
    std::function<void()> cleanUp;
};

using Arrange = std::function<void(Scene &)>;
using Verify = std::function<void(const Scene &, const LoaderRunResult &)>;

// A module's address as the loader logs it; "{service}" stands for the service's base address,
// which is known only once it listens.
QString moduleAddress(const QString &key)
{
    return "\"{service}/softver/index.php?lib=" + key + '"';
}

// The standard first-start ledger with some modules' versions replaced.
QString ledgerWith(const QHash<QString, QString> &versions)
{
    QStringList lines = ModuleService::standardLedgerAfterFirstStart().split('\n');
    for (QString &line : lines) {
        const QString key = line.section(',', 0, 0);
        if (versions.contains(key))
            line = key + ',' + versions.value(key);
    }
    return lines.join('\n');
}

// An appcast answer without a length whose body never ends.
void answerEndlessly(const TestHttpServer::Request &, QTcpSocket *socket)
{
    socket->write(TestHttpServer::statusLine(200) +
                  "Content-Type: application/json\r\nConnection: close\r\n\r\n"
                  "{\"updates\": {\"windows\": {\"changelog\": \"");
    const QByteArray filler(64 * 1024, 'a');
    const auto feed = [socket, filler] {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < 4 * filler.size())
            socket->write(filler);
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
    feed();
}

// An appcast answer that sends one byte every two seconds, each well within the inactivity
// time-out, for ever.
void answerTrickling(const TestHttpServer::Request &, QTcpSocket *socket)
{
    socket->write(TestHttpServer::statusLine(200) +
                  "Content-Type: application/json\r\nConnection: close\r\n\r\n{");
    auto *timer = new QTimer(socket);
    QObject::connect(timer, &QTimer::timeout, socket, [socket] { socket->write(" "); });
    timer->start(2000);
}

// The native launcher of an application that comes up and keeps running: it records its
// arguments like the recording launcher and then stays. The Windows recording launcher is a
// program, which stays when the environment it inherits from the loader says so
// (stayingLauncherEnvironment()).
TestZipEntry stayingLauncherEntry()
{
#ifdef Q_OS_WIN
    return recordingLauncherEntry();
#else
    TestZipEntry entry{"winx64/bin/tolvar", recordingLauncherScript() + "exec sleep 60\n"};
    entry.permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return entry;
#endif
}

// What the loader that starts stayingLauncherEntry() needs in its environment besides.
QHash<QString, QString> stayingLauncherEnvironment()
{
#ifdef Q_OS_WIN
    return {{QStringLiteral("TOLVAR_LAUNCHER_STAYS"), QStringLiteral("1")}};
#else
    return {};
#endif
}

// The process the loader recorded as the application it started; 0 when there is none.
qint64 recordedApplication(const LoaderPaths &paths)
{
    return readWholeFile(paths.userModulePath + "/run.process").section(' ', 0, 0).toLongLong();
}

// A lock as a loader on another machine leaves it (Documents synced or restored from a backup),
// last refreshed `age` seconds ago.
void plantForeignLock(const LoaderPaths &paths, int age)
{
    const QString lockPath = paths.userDataPath + "/loader.lock";
    QVERIFY(writeWholeFile(lockPath, "4242\ntolvar-loader\nanother-machine\n"
                                     "5f1e0c3b9a7d4e2f8c6b1a0d9e8f7a6b\n"
                                     "0b8a7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d\n"));
    QFile lock(lockPath);
    QVERIFY(lock.open(QIODevice::ReadWrite | QIODevice::ExistingOnly));
    QVERIFY(lock.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-age),
                             QFileDevice::FileModificationTime));
}

// A first start in which the service names `version` for module `key`, whose folder is
// missing, so the download would be forced.
void addUnrecordableVersionRow(const char *name, const QString &key, const QString &version)
{
    const Arrange arrange = [key, version](Scene &scene) {
        scene.service.publishStandardModules();
        scene.service.publish(key, version, {{key + "/data.txt", "planted"}}, key + "-x.zip");
    };
    const Verify verify = [key](const Scene &scene, const LoaderRunResult &) {
        QCOMPARE(scene.service.packageRequests(key), 0);
        QVERIFY(!QFileInfo::exists(scene.paths.userModulePath + '/' + key));
        QVERIFY(QFileInfo::exists(scene.paths.userModulePath + "/jetrt/lib/rt.txt"));
    };
    QTest::newRow(name) << false << arrange << ledgerWith({{key, "0.0"}})
                        << "拒绝无效版本 " + moduleAddress(key) << verify;
}

} // namespace

Q_DECLARE_METATYPE(Arrange)
Q_DECLARE_METATYPE(Verify)

class TestHostile : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void hostileServicesAndFiles_data();
    void hostileServicesAndFiles();
    void secondLoaderEndsWhileFirstRuns();

private:
    LoaderRunResult runLoader(const QString &program);

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestHostile::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    paths = std::make_unique<LoaderPaths>(home->path());
}

void TestHostile::cleanup()
{
    paths.reset();
    home.reset();
}

LoaderRunResult TestHostile::runLoader(const QString &program)
{
    return runLoaderProcess(program, *paths);
}

void TestHostile::hostileServicesAndFiles_data()
{
    QTest::addColumn<bool>("signedLoader");
    QTest::addColumn<Arrange>("arrange"); // what the service and the folders hold
    QTest::addColumn<QString>("ledger");  // the whole ledger afterwards; empty: no ledger
    QTest::addColumn<QString>("logLine"); // a line the loader must have logged
    QTest::addColumn<Verify>("verify");   // anything else that must hold; may be empty

    // Version texts the ledger cannot take: never recorded, nothing downloaded, even though
    // the module's folder is missing.
    addUnrecordableVersionRow("version adding a ledger line", "fonts", "1.0\nwinx64,999");
    addUnrecordableVersionRow("version with a comma", "sound", "1.0,7");
    addUnrecordableVersionRow("version with a control character", "copys", "1.0\a");
    addUnrecordableVersionRow("version without a digit", "ui", "latest");
    addUnrecordableVersionRow("empty version", "svg", "");

    // Bounded whatever the service does: the check ends, the run goes on.
    QTest::newRow("appcast body without end")
        << false << Arrange([](Scene &scene) {
               scene.service.publishStandardModules();
               scene.service.answerAppcast("fonts", answerEndlessly);
           })
        << ledgerWith({{"fonts", "0.0"}}) << "更新信息过大 " + moduleAddress("fonts")
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QVERIFY(!QFileInfo::exists(scene.paths.userModulePath + "/fonts"));
           });
    QTest::newRow("appcast one byte at a time") << false << Arrange([](Scene &scene) {
        scene.service.publishStandardModules();
        scene.service.answerAppcast("sound", answerTrickling);
    }) << ledgerWith({{"sound", "0.0"}}) << "更新检查超时 " + moduleAddress("sound")
                                                << Verify();

    // A broken cache or proxy answers the package with a piece nobody asked for: each such
    // answer is a failed try, so the run ends after the retries and starts the application. All
    // of the file as a 206 is the file.
    const auto answerPartially = [](bool whole) {
        return Arrange([whole](Scene &scene) {
            scene.service.publishStandardModules();
            const QByteArray package = scene.service.package("fonts");
            const qint64 size = package.size();
            const qint64 first = whole ? 0 : size / 2;
            scene.service.http().route(
                "/packages/fonts-1.0.zip",
                [package, size, first](const TestHttpServer::Request &, QTcpSocket *socket) {
                    TestHttpServer::respond(
                        socket, 206, package.mid(first),
                        {{"Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                               QByteArray::number(size - 1) + '/' +
                                               QByteArray::number(size)},
                         {"ETag", "\"v1\""}});
                });
        });
    };
    QTest::newRow("unasked 206 with a piece of the package")
        << false << answerPartially(false) << ledgerWith({{"fonts", "0.0"}})
        << "unasked partial answer" << Verify([](const Scene &scene, const LoaderRunResult &) {
               // The first try and the three retries.
               QVERIFY2(scene.service.packageRequests("fonts") <= 4,
                        qPrintable(QString::number(scene.service.packageRequests("fonts"))));
               QVERIFY(!QFileInfo::exists(scene.paths.userModulePath + "/fonts"));
               QCOMPARE(filesBelow(scene.paths.downloadPath), QStringList());
               QCOMPARE(waitForLaunchedArguments(scene.paths.argumentsFile()).size(), 7);
           });
    QTest::newRow("unasked 206 with the whole package")
        << false << answerPartially(true) << ModuleService::standardLedgerAfterFirstStart()
        << "安装完成 " + moduleAddress("fonts")
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QCOMPARE(scene.service.packageRequests("fonts"), 1);
               QCOMPARE(readWholeFile(scene.paths.userModulePath + "/fonts/data.txt"),
                        QString("fonts"));
           });

    // No rollback under the vendor's key. After a start in which the application did not
    // come up the loader drops the runtime, so its download is forced; a genuinely signed
    // older runtime must still not come back.
    const QString newerInstalled = ledgerWith({{"jetrt", "3.0"}, {"core", "3.0"}});
    const Arrange olderRuntimeReplayed = [newerInstalled](Scene &scene) {
        scene.service.signWith("vendor");
        scene.service.publishStandardModules();
        QVERIFY(installModules(scene.paths, MODULE_FOLDERS, newerInstalled));
        QVERIFY(writeWholeFile(scene.paths.markerPath(), "first"));
    };
    QTest::newRow("signed: older runtime replayed after a failed start")
        << true << olderRuntimeReplayed << newerInstalled << "拒绝旧版本 " + moduleAddress("jetrt")
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QCOMPARE(scene.service.packageRequests("jetrt"), 0);
               QCOMPARE(readWholeFile(scene.paths.markerPath()), QString("second"));
           });
    // Without a key the loader has nothing to tell a replay from a deliberate downgrade.
    QTest::newRow("unsigned: older runtime installed when forced")
        << false << olderRuntimeReplayed << ledgerWith({{"jetrt", "2.0"}, {"core", "2.0"}})
        << "安装完成 " + moduleAddress("jetrt")
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QCOMPARE(readWholeFile(scene.paths.userModulePath + "/jetrt/lib/rt.txt"),
                        QString("classes"));
           });

    // The application of an earlier run still runs, before or after it has removed the marker
    // (as the sample does once it has come up): the next start deletes nothing, installs
    // nothing (not even a newer runtime), asks nothing and starts no second copy.
    for (const bool markerRemoved : {false, true}) {
        QTest::newRow(markerRemoved ? "application running, marker removed"
                                    : "application still coming up")
            << false << Arrange([markerRemoved](Scene &scene) {
                   scene.service.publishStandardModules(stayingLauncherEntry());
                   const LoaderRunResult first = runLoaderProcess(
                       loaderProgram, scene.paths, {}, PATIENCE_MS, stayingLauncherEnvironment());
                   QVERIFY2(first.finished && first.exitCode == 0, qPrintable(first.log));
                   QVERIFY(!waitForLaunchedArguments(scene.paths.argumentsFile()).isEmpty());
                   const qint64 application = recordedApplication(scene.paths);
                   QVERIFY(application > 0);
                   scene.cleanUp = [application] {
#ifdef Q_OS_WIN
                       QProcess::execute(QStringLiteral("taskkill"),
                                         {QStringLiteral("/F"), QStringLiteral("/PID"),
                                          QString::number(application)});
#else
                       ::kill(pid_t(application), SIGTERM);
#endif
                   };
                   QFile::remove(scene.paths.argumentsFile());
                   // A newer runtime meanwhile: installing it would change the running
                   // application's folder under it.
                   scene.service.publish("jetrt", "9.0", {{"jetrt/lib/rt.txt", "newer"}});
                   if (markerRemoved)
                       QVERIFY(QFile::remove(scene.paths.markerPath()));
               })
            << ModuleService::standardLedgerAfterFirstStart() << "程序仍在运行"
            << Verify([markerRemoved](const Scene &scene, const LoaderRunResult &) {
                   if (markerRemoved)
                       QVERIFY(!QFileInfo::exists(scene.paths.markerPath()));
                   else
                       QCOMPARE(readWholeFile(scene.paths.markerPath()), QString("first"));
                   QCOMPARE(readWholeFile(scene.paths.userModulePath + "/jetrt/lib/rt.txt"),
                            QString("classes"));
                   QCOMPARE(scene.service.appcastRequests("loader"), 1);
                   QCOMPARE(scene.service.packageRequests("jetrt"), 0); // the newer one's
                   QVERIFY(!QFileInfo::exists(scene.paths.argumentsFile()));
               });
    }
    // The recorded process id now belongs to another process (this test): it does not count.
    QTest::newRow("recorded process id reused")
        << false << Arrange([](Scene &scene) {
               scene.service.publishStandardModules();
               QVERIFY(installModules(scene.paths, MODULE_FOLDERS,
                                      ModuleService::standardLedgerAfterFirstStart()));
               QVERIFY(writeWholeFile(scene.paths.markerPath(), "first"));
               QVERIFY(
                   writeWholeFile(scene.paths.userModulePath + "/run.process",
                                  QByteArray::number(QCoreApplication::applicationPid()) + " 1\n"));
           })
        << ModuleService::standardLedgerAfterFirstStart() << "安装完成 " + moduleAddress("jetrt")
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QCOMPARE(readWholeFile(scene.paths.markerPath()), QString("second"));
               QCOMPARE(scene.service.packageRequests("jetrt"), 1);
           });

    // Files in the download folder that the loader did not write are never continued,
    // deleted or overwritten: the package takes a free name beside them.
    QTest::newRow("signed: planted partial file in front of the package")
        << true << Arrange([](Scene &scene) {
               scene.service.signWith("vendor");
               scene.service.publishStandardModules();
               scene.service.publish("fonts", "2.0", {{"fonts/font.txt", "genuine"}}, "fonts.zip");
               QVERIFY(writeWholeFile(scene.paths.downloadPath + "/fonts.zip.part", "PLANTED"));
           })
        << ledgerWith({{"fonts", "2.0"}}) << "安装完成 " + moduleAddress("fonts")
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QCOMPARE(readWholeFile(scene.paths.userModulePath + "/fonts/font.txt"),
                        QString("genuine"));
               QCOMPARE(filesBelow(scene.paths.downloadPath), QStringList{"fonts.zip.part"});
               QCOMPARE(readWholeFile(scene.paths.downloadPath + "/fonts.zip.part"),
                        QString("PLANTED"));
           });
    QTest::newRow("user's file under the download address's name")
        << false << Arrange([](Scene &scene) {
               scene.service.publishStandardModules();
               scene.service.publish("fonts", "2.0", {{"fonts/font.txt", "genuine"}}, "report.zip");
               QVERIFY(writeWholeFile(scene.paths.downloadPath + "/report.zip", "my report"));
           })
        << ledgerWith({{"fonts", "2.0"}}) << "安装完成 " + moduleAddress("fonts")
        << Verify([](const Scene &scene, const LoaderRunResult &run) {
               QVERIFY2(run.log.contains("report (1).zip"), qPrintable(run.log));
               QCOMPARE(filesBelow(scene.paths.downloadPath), QStringList{"report.zip"});
               QCOMPARE(readWholeFile(scene.paths.downloadPath + "/report.zip"),
                        QString("my report"));
           });

    // One loader at a time: a loader that holds the lock (here this test, a live process)
    // keeps a second one out of the folders entirely.
    QTest::newRow("another loader running") << false << Arrange([](Scene &scene) {
        scene.service.publishStandardModules();
        QVERIFY(QDir().mkpath(scene.paths.userDataPath));
        auto lock = std::make_shared<QLockFile>(scene.paths.userDataPath + "/loader.lock");
        QVERIFY(lock->tryLock(0));
        scene.cleanUp = [lock] {
            lock->unlock();
        };
    }) << QString() << "安装器已在运行" << Verify([](const Scene &scene, const LoaderRunResult &) {
        QVERIFY(scene.service.http().requests().isEmpty());
        QVERIFY(!QFileInfo::exists(scene.paths.markerPath()));
    });
    // Something else at the lock's place neither keeps the loader out for good nor stops it.
    QTest::newRow("text at the lock's place") << false << Arrange([](Scene &scene) {
        scene.service.publishStandardModules();
        QVERIFY(writeWholeFile(scene.paths.userDataPath + "/loader.lock", "not a lock"));
    }) << ModuleService::standardLedgerAfterFirstStart()
                                              << "安装完成 " + moduleAddress("svg") << Verify();
    QTest::newRow("folder at the lock's place")
        << false << Arrange([](Scene &scene) {
               scene.service.publishStandardModules();
               QVERIFY(QDir().mkpath(scene.paths.userDataPath + "/loader.lock/inside"));
           })
        << ModuleService::standardLedgerAfterFirstStart() << "无法创建锁文件"
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QVERIFY(QFileInfo::exists(scene.paths.userDataPath + "/loader.lock/inside"));
               QCOMPARE(waitForLaunchedArguments(scene.paths.argumentsFile()).size(), 7);
           });
    // A loader on another machine cannot be asked whether it runs; one that runs keeps its
    // lock's time fresh, so a lock left unrefreshed for an hour is nobody's.
    QTest::newRow("lock from another machine, unrefreshed for an hour")
        << false << Arrange([](Scene &scene) {
               scene.service.publishStandardModules();
               plantForeignLock(scene.paths, 3600);
           })
        << ModuleService::standardLedgerAfterFirstStart() << "接管过期的锁文件"
        << Verify([](const Scene &scene, const LoaderRunResult &) {
               QCOMPARE(waitForLaunchedArguments(scene.paths.argumentsFile()).size(), 7);
           });
    QTest::newRow("lock from another machine, refreshed a minute ago")
        << false << Arrange([](Scene &scene) {
               scene.service.publishStandardModules();
               plantForeignLock(scene.paths, 60);
           })
        << QString() << "安装器已在运行" << Verify([](const Scene &scene, const LoaderRunResult &) {
               QVERIFY(scene.service.http().requests().isEmpty());
           });
    // The lock of a loader that was killed half-way is taken over.
    QTest::newRow("lock of a killed loader") << false << Arrange([](Scene &scene) {
        scene.service.publishStandardModules();
        bool asked = false;
        scene.service.answerAppcast(
            "loader", [&asked](const TestHttpServer::Request &, QTcpSocket *) { asked = true; });
        QProcess killed;
        QVERIFY(startLoaderProcess(killed, loaderProgram, scene.paths));
        QTRY_VERIFY_WITH_TIMEOUT(asked, PATIENCE_MS);
        killed.kill();
        QVERIFY(killed.waitForFinished());
        scene.service.answerAppcast("loader", nullptr);
        QVERIFY(QFileInfo::exists(scene.paths.userDataPath + "/loader.lock"));
    }) << ModuleService::standardLedgerAfterFirstStart()
                                             << "安装完成 " + moduleAddress("svg") << Verify();
}

void TestHostile::hostileServicesAndFiles()
{
    QFETCH(bool, signedLoader);
    QFETCH(Arrange, arrange);
    QFETCH(QString, ledger);
    QFETCH(QString, logLine);
    QFETCH(Verify, verify);

    ModuleService service;
    QVERIFY(service.listen());
    logLine.replace("{service}", service.baseUrl());
    const QString program = signedLoader ? signedLoaderProgram : loaderProgram;
    Scene scene{service, *paths, signedLoader, [this, program] { return runLoader(program); }, {}};
    const auto cleanUp = qScopeGuard([&scene] {
        if (scene.cleanUp)
            scene.cleanUp();
    });
    arrange(scene);
    if (QTest::currentTestFailed())
        return;

    const LoaderRunResult run = scene.run();
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(run.exitStatus == QProcess::NormalExit && run.exitCode == 0, qPrintable(run.log));
    QVERIFY2(run.log.contains(logLine), qPrintable(run.log));
    if (ledger.isEmpty())
        QVERIFY(!QFileInfo::exists(paths->ledgerPath()));
    else
        QCOMPARE(readWholeFile(paths->ledgerPath()), ledger);
    if (verify)
        verify(scene, run);
}

// Two loaders started one after the other while the first is still at its first check: the
// second ends at once and leaves everything to the first, which completes.
void TestHostile::secondLoaderEndsWhileFirstRuns()
{
    ModuleService service;
    QVERIFY(service.listen());
    service.publishStandardModules();
    // The first loader's first question stays unanswered until the second has ended.
    QList<QPointer<QTcpSocket>> held;
    bool release = false;
    service.answerAppcast("loader", [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        if (release)
            TestHttpServer::respond(socket, 404, "");
        else
            held.append(socket);
    });

    QProcess first;
    QVERIFY(startLoaderProcess(first, loaderProgram, *paths));
    QTRY_COMPARE_WITH_TIMEOUT(held.size(), 1, PATIENCE_MS);

    const LoaderRunResult second = runLoader(loaderProgram);
    QVERIFY2(second.finished && second.exitCode == 0, qPrintable(second.log));
    QVERIFY2(second.log.contains("安装器已在运行"), qPrintable(second.log));
    QCOMPARE(service.appcastRequests("loader"), 1);

    release = true;
    for (QTcpSocket *socket : std::as_const(held)) {
        if (socket)
            TestHttpServer::respond(socket, 404, "");
    }
    QSignalSpy finished(&first, &QProcess::finished);
    QVERIFY(first.state() == QProcess::NotRunning || finished.wait(PATIENCE_MS));
    const QString firstLog = QString::fromUtf8(first.readAll());
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(readWholeFile(paths->ledgerPath()), ModuleService::standardLedgerAfterFirstStart());
    QVERIFY2(!firstLog.contains("安装器已在运行"), qPrintable(firstLog));
    for (const QString key : {"winx64", "jetrt", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY2(service.packageRequests(key) == 1, qPrintable(key));
}

QTEST_GUILESS_MAIN(TestHostile)
#include "tst_hostile.moc"
