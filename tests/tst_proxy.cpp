// Checks and downloads through a real proxy, the system's tinyproxy on loopback, chosen the way
// a user's system chooses it: http_proxy, and no_proxy for the hosts that go direct.
//
// Qt never hands a request for a loopback address to a proxy (localhost and 127.0.0.0/8 go
// direct whatever the settings say), so the service is addressed by a name under .test, which
// nothing resolves, and the proxy passes every request on to the test server the way a proxy
// chained to another one does. A request that went around the proxy cannot even find its host,
// and the server sees the proxy's Via header on every request that came through it.
#include "authenticatedialog.h"
#include "boxanswerer.h"
#include "downloader.h"
#include "loaderfixture.h"
#include "messagecapture.h"
#include "moduleservice.h"
#include "patience.h"
#include "serverprogram.h"
#include "testhttpserver.h"
#include "updater.h"

#include <QApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString SERVICE_HOST = QStringLiteral("updates.tolvar.test");
const QString PROXY_USER = QStringLiteral("tolvar");
const QString PROXY_PASSWORD = QStringLiteral("s3cret-pass");
const QString PACKAGE_NAME = QStringLiteral("fonts.zip");
const QByteArray PACKAGE = TestHttpServer::patternBytes(0, 512 * 1024 + 17);
const QByteArray APPCAST = R"({"platforms":{}})";

const QString LOADER_PROGRAM = QStringLiteral(TOLVAR_E2E_LOADER);

// What is typed into each credentials dialog in turn; a null user name presses Cancel.
using Answers = QList<QPair<QString, QString>>;

// tinyproxy in the foreground with its own configuration and log in `folder`, passing every
// request on to 127.0.0.1:`serverPort`; with `basicAuth`, it answers 407 until it gets
// PROXY_USER and PROXY_PASSWORD.
bool startProxy(ServerProgram &proxy, const QString &folder, quint16 serverPort, bool basicAuth,
                QString *error)
{
    const QString program = ServerProgram::find("tinyproxy");
    return proxy.start(
        program,
        [&](quint16 port) {
            QString config = QStringLiteral("Port %1\n"
                                            "Listen 127.0.0.1\n"
                                            "Allow 127.0.0.1\n"
                                            "Timeout 60\n"
                                            "MaxClients 20\n"
                                            "LogLevel Info\n"
                                            "LogFile \"%2/tinyproxy.log\"\n"
                                            "PidFile \"%2/tinyproxy.pid\"\n"
                                            "Upstream http 127.0.0.1:%3\n")
                                 .arg(port)
                                 .arg(folder)
                                 .arg(serverPort);
            if (basicAuth)
                config += QStringLiteral("BasicAuth %1 %2\n").arg(PROXY_USER, PROXY_PASSWORD);
            QFile file(folder + "/tinyproxy.conf");
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(config.toUtf8());
            return QStringList{"-d", "-c", folder + "/tinyproxy.conf"};
        },
        error);
}

// The process's proxy settings as a user's shell would have them.
void useProxy(quint16 port, const QByteArray &noProxy)
{
    for (const char *name :
         {"https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
        qunsetenv(name);
    qputenv("http_proxy", "http://127.0.0.1:" + QByteArray::number(port));
    qputenv("no_proxy", noProxy);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Steps for the credentials dialogs in turn: each of `answers` is typed into one, a null user
// name presses Cancel, as does every dialog after them.
QList<BoxAnswerer::Step> typing(const Answers &answers)
{
    QList<BoxAnswerer::Step> steps;
    for (const QPair<QString, QString> &answer : answers) {
        steps.append(answer.first.isNull() ? BoxAnswerer::click(QMessageBox::Cancel)
                                           : BoxAnswerer::fill({{"userLE", answer.first},
                                                                {"passwordLE", answer.second}}));
    }
    steps.append(BoxAnswerer::click(QMessageBox::Cancel));
    return steps;
}

} // namespace

class TestProxy : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void wholeRun_data();
    void wholeRun();
    void credentialsDialog_data();
    void credentialsDialog();

private:
    // What the checks and transfers log, for the reason a failure gives.
    std::unique_ptr<MessageCapture> captured;
};

void TestProxy::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    if (ServerProgram::find("tinyproxy").isEmpty()) {
        const char *missing = "tinyproxy is needed: scripts/deps.sh installs it";
        if (ServerProgram::mustFailWhenMissing())
            QFAIL(missing);
        QSKIP(missing);
    }
    captured = std::make_unique<MessageCapture>(MessageCapture::PassOn::Yes);
}

// The handler found is back before QtTest ends its own logging.
void TestProxy::cleanupTestCase()
{
    captured.reset();
}

void TestProxy::init()
{
    captured->clear();
}

void TestProxy::wholeRun_data()
{
    QTest::addColumn<QByteArray>("noProxy");
    QTest::addColumn<bool>("throughProxy");

    QTest::newRow("no_proxy empty") << QByteArray() << true;
    QTest::newRow("no_proxy for other hosts")
        << QByteArray("localhost,127.0.0.1,.example.com") << true;
    QTest::newRow("no_proxy for the service's domain") << QByteArray(".test") << false;
}

// The real loader, with the proxy in its environment: every check and every package through
// the proxy, unless no_proxy sends them direct.
void TestProxy::wholeRun()
{
    QFETCH(QByteArray, noProxy);
    QFETCH(bool, throughProxy);

    ModuleService service;
    service.http().setUrlHost(SERVICE_HOST);
    QVERIFY(service.listen());
    service.publishStandardModules();
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    ServerProgram proxy;
    QString error;
    QVERIFY2(startProxy(proxy, folder.path(), service.port(), false, &error), qPrintable(error));

    const LoaderPaths paths(folder.filePath("home"));
    const QHash<QString, QString> environment{
        {"http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(proxy.port())},
        {"no_proxy", QString::fromLatin1(noProxy)},
        {"NO_PROXY", QString()},
        {"HTTP_PROXY", QString()}};
    if (!throughProxy) {
        // Sent direct, the checks meet a host nothing resolves: nothing is installed, and the
        // loader says so in a message that waits for the user, so the run is ended here once
        // it has told why the application cannot start.
        QProcess loader;
        QVERIFY(startLoaderProcess(loader, LOADER_PROGRAM, paths, {}, environment));
        QByteArray log;
        const bool told = serveEventsUntil(
            [&] {
                log += loader.readAll();
                return log.contains("程序无法启动") || loader.state() == QProcess::NotRunning;
            },
            PATIENCE_MS);
        loader.kill();
        loader.waitForFinished(PATIENCE_MS);
        log += loader.readAll();
        QVERIFY2(told && log.contains("程序无法启动"), log.constData());
        const QList<TestHttpServer::Request> requests = service.http().requests();
        QVERIFY2(requests.isEmpty(), requests.value(0).target.constData());
        QVERIFY2(log.contains(SERVICE_HOST.toUtf8()), log.constData());
        return;
    }
    const LoaderRunResult run =
        runLoaderProcess(LOADER_PROGRAM, paths, {}, PATIENCE_MS, environment);
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(run.exitCode == 0, qPrintable(run.log));

    const QList<TestHttpServer::Request> requests = service.http().requests();
    QCOMPARE(readWholeFile(paths.ledgerPath()), ModuleService::standardLedgerAfterFirstStart());
    for (const QString key :
         {"loader", "winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY2(service.appcastRequests(key) == 1, qPrintable(key));
    for (const QString key : {"winx64", "jetrt", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY2(service.packageRequests(key) == 1, qPrintable(key));
    for (const TestHttpServer::Request &request : requests) {
        QVERIFY2(request.header("via").contains("tinyproxy"), request.target.constData());
        QVERIFY2(request.target.startsWith("http://" + SERVICE_HOST.toLatin1() + ":"),
                 request.target.constData());
    }
    proxy.stop();
    const QByteArray proxyLog = readFile(folder.filePath("tinyproxy.log"));
    QVERIFY2(proxyLog.contains("GET http://" + SERVICE_HOST.toLatin1()), proxyLog.constData());
}

void TestProxy::credentialsDialog_data()
{
    QTest::addColumn<bool>("check"); // a check rather than a download
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<bool>("saved");

    const Answers cancel{{QString(), QString()}};
    const Answers right{{PROXY_USER, PROXY_PASSWORD}};
    QTest::newRow("download, Cancel fails the transfer") << false << cancel << false;
    QTest::newRow("download, right credentials") << false << right << true;
    QTest::newRow("check, Cancel leaves it unanswered") << true << cancel << false;
    QTest::newRow("check, right credentials") << true << right << true;
}

// A proxy that demands credentials: its 407 brings up the credentials dialog (over the download
// window for a download); the request goes on with what is typed there, and Cancel fails it
// like any failed transfer or check. Each row has a proxy on a port of its own, since what was
// typed is kept for the run per proxy.
void TestProxy::credentialsDialog()
{
    QFETCH(bool, check);
    QFETCH(Answers, answers);
    QFETCH(bool, saved);

    TestHttpServer server;
    server.setUrlHost(SERVICE_HOST);
    QVERIFY(server.listen());
    server.route("/packages/" + PACKAGE_NAME,
                 [](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, PACKAGE, {{"ETag", "\"p1\""}});
                 });
    server.route("/softver/index.php", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, APPCAST);
    });
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    ServerProgram proxy;
    QString error;
    QVERIFY2(startProxy(proxy, folder.path(), server.port(), true, &error), qPrintable(error));
    useProxy(proxy.port(), QByteArray());
    BoxAnswerer answerer(typing(answers), BoxAnswerer::AfterSteps::RepeatLast, [](QDialog *dialog) {
        return qobject_cast<AuthenticateDialog *>(dialog) != nullptr;
    });

    if (check) {
        const QString url = server.url("/softver/index.php?lib=fonts").toString();
        Updater checker;
        checker.setUrl(url);
        checker.setUseCustomAppcast(true);
        QSignalSpy appcasts(&checker, &Updater::appcastDownloaded);
        QSignalSpy finished(&checker, &Updater::checkingFinished);
        checker.checkForUpdates();
        QVERIFY(finished.wait(60000));
        QTest::qWait(200);
        QCOMPARE(answerer.count, answers.size());
        QCOMPARE(finished.count(), 1);
        if (!saved) {
            QCOMPARE(appcasts.count(), 0);
            QCOMPARE(server.requests().size(), 0);
            const QString failure = captured->lines().filter(QStringLiteral("检查失败")).join('\n');
            QVERIFY2(failure.contains(url), qPrintable(captured->lines().join('\n')));
            return;
        }
        QCOMPARE(appcasts.count(), 1);
        QCOMPARE(appcasts.first().at(1).toByteArray(), APPCAST);
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(server.requests().first().header("via").contains("tinyproxy"));
        return;
    }

    const QString downloads = folder.filePath("Downloads");
    Downloader downloader;
    DownloadLimits fast;
    fast.retryPausesMs = {10, 20, 40};
    downloader.setLimits(fast);
    downloader.setDownloadDir(downloads);
    downloader.setUseCustomInstallProcedures(true);
    downloader.setUrlId(QStringLiteral("module-url"));
    downloader.setFileName(PACKAGE_NAME);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    const QUrl url = server.url("/packages/" + PACKAGE_NAME);
    downloader.startDownload(url);
    QVERIFY(reports.wait(PATIENCE_MS));
    QTest::qWait(200);

    QCOMPARE(answerer.count, answers.size());
    QCOMPARE(reports.count(), 1);
    const QString savedPath = QDir(downloads).filePath(PACKAGE_NAME);
    if (!saved) {
        QCOMPARE(reports.first().at(1).toString(), QString());
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(QDir(downloads).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList());
        const QString failure = captured->lines().filter(QStringLiteral("下载失败")).join('\n');
        QVERIFY2(failure.contains(url.toString()), qPrintable(captured->lines().join('\n')));
        return;
    }
    QCOMPARE(reports.first().at(1).toString(), savedPath);
    QVERIFY(readFile(savedPath) == PACKAGE);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(server.requests().first().header("via").contains("tinyproxy"));
}

QTEST_MAIN(TestProxy)
#include "tst_proxy.moc"
