// The checker stands between the launcher and the update service. The launcher moves on by
// one module per downloadFinished, so every check must end in exactly one such report, in
// the right order with checkingFinished, whatever the service answers; and the user must see
// the right question, or none, before anything is downloaded or opened.
#include "boxanswerer.h"
#include "downloader.h"
#include "messagecapture.h"
#include "patience.h"
#include "testhttpserver.h"
#include "updaterregistry.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// A "%2" in the name shows whether the agent pattern is filled in one pass.
const QString APP_NAME = QStringLiteral("tolvar%2probe");
const QString APP_VERSION = QStringLiteral("3.1.4");
const QString BUILT_AGENT = QStringLiteral("tolvar%2probe/3.1.4 (Qt; Updater)");
const QString APPCAST_PATH = QStringLiteral("/softver/index.php");
const QByteArray PACKAGE = QByteArray("PK\x03\x04 module package bytes ") + QByteArray(300, 'p');

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(TOLVAR_TEST_DATA "/appcast/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

QByteArray appcastFor(const QJsonObject &windowsEntry)
{
    return QJsonDocument(QJsonObject{{"updates", QJsonObject{{"windows", windowsEntry}}}}).toJson();
}

UpdaterRegistry *registry()
{
    return UpdaterRegistry::getInstance();
}

QList<Downloader *> downloadWindows()
{
    QList<Downloader *> windows;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *window = qobject_cast<Downloader *>(widget))
            windows.append(window);
    }
    return windows;
}

int visibleDownloadWindows()
{
    int visible = 0;
    for (Downloader *window : downloadWindows())
        visible += window->isVisible() ? 1 : 0;
    return visible;
}

// The download windows that have appeared since `before` was taken: a checker builds its
// window for its first download, not before.
QList<Downloader *> windowsSince(const QList<Downloader *> &before)
{
    QList<Downloader *> created;
    for (Downloader *window : downloadWindows()) {
        if (!before.contains(window))
            created.append(window);
    }
    return created;
}

} // namespace

// Everything a check does that the launcher or the user can see, in the order it happened.
// An event for another URL than the expected one is recorded with that URL.
class CheckLog : public QObject
{
public:
    explicit CheckLog(const QString &url)
        : url(url)
    {
        connect(registry(), &UpdaterRegistry::checkingFinished, this,
                [this](const QString &from) { add(QStringLiteral("checking"), from); });
        connect(registry(), &UpdaterRegistry::downloadFinished, this,
                [this](const QString &from, const QString &path) {
                    add(QStringLiteral("download:") + path, from);
                });
        connect(registry(), &UpdaterRegistry::appcastDownloaded, this,
                [this](const QString &from, const QByteArray &data) {
                    add(QStringLiteral("appcast:") + QString::fromUtf8(data), from);
                });
    }

    void add(const QString &event, const QString &from)
    {
        events << (from == url ? event : event + QStringLiteral(" from ") + from);
    }

    int reports() const
    {
        int count = 0;
        for (const QString &event : events)
            count += event.startsWith(QLatin1String("download:")) ? 1 : 0;
        return count;
    }

    bool checked() const { return events.contains(QStringLiteral("checking")); }

    QString url;
    QStringList events;
};

// Answers the message boxes the checker shows the way a user would (`answer` is Yes, No or
// Escape), noting each in the log. Any other modal dialog is refused, so a wrong turn cannot hang.
BoxAnswerer::Step answering(CheckLog *log, const QString &answer)
{
    return [log, answer](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        if (!box) {
            log->events << QStringLiteral("dialog:") + dialog->metaObject()->className();
            dialog->reject();
            return;
        }
        log->events << (box->standardButtons().testFlag(QMessageBox::Yes)
                            ? QStringLiteral("prompt")
                            : QStringLiteral("notice"));

        if (answer == QLatin1String("Escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        const QMessageBox::StandardButton wanted =
            answer == QLatin1String("Yes") ? QMessageBox::Yes : QMessageBox::No;
        if (QAbstractButton *button = box->button(wanted))
            button->click();
        else if (!box->buttons().isEmpty())
            box->buttons().first()->click();
    };
}

// Stands in for the desktop's browser: records the addresses the checker asks it to open.
class UrlOpener : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened.append(url); }
};

// Records the application's quit requests and keeps them from ending the test run.
class QuitWatcher : public QObject
{
public:
    int requests = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Quit) {
            ++requests;
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};

class TestUpdateChecker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void defaultsForNewUrl();
    void checkerPerUrlText_data();
    void checkerPerUrlText();
    void appcastAnswers_data();
    void appcastAnswers();
    void forcedMode_data();
    void forcedMode();
    void handOver_data();
    void handOver();
    void decision_data();
    void decision();
    void offerThisBuildCannotTake_data();
    void offerThisBuildCannotTake();
    void userAgent_data();
    void userAgent();
    void unanswered_data();
    void unanswered();
    void checkSentAhead_data();
    void checkSentAhead();
    void bounded_data();
    void bounded();

private:
    QString nextUrl(const TestHttpServer &server);

    QTemporaryDir home;
    int urlCount = 0;
};

void TestUpdateChecker::initTestCase()
{
    // Downloads default to the home folder's Downloads; keep them out of the real one.
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setApplicationVersion(APP_VERSION);
    // The decision's quit request is watched while the application's own loop runs; closing
    // a message box must not be what ends that loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TestHttpServer::trustCertificate(QStringLiteral(TOLVAR_TEST_DATA "/tls/loopback.crt")));
}

void TestUpdateChecker::cleanup()
{
    // A failed download leaves its window up; later tests count visible windows.
    for (Downloader *window : downloadWindows())
        window->hide();
}

// The registry is one per process: every case gets URLs no other case has used.
QString TestUpdateChecker::nextUrl(const TestHttpServer &server)
{
    return server.url(APPCAST_PATH + QStringLiteral("?lib=case%1").arg(++urlCount)).toString();
}

void TestUpdateChecker::defaultsForNewUrl()
{
    const QString url = QStringLiteral("http://127.0.0.1:9/softver/index.php?lib=never-seen");
    UpdaterRegistry *r = registry();

    QCOMPARE(r->usesCustomAppcast(url), false);
    QCOMPARE(r->getNotifyOnUpdate(url), true);
    QCOMPARE(r->getNotifyOnFinish(url), false);
    QCOMPARE(r->getUpdateAvailable(url), false);
    QCOMPARE(r->getDownloaderEnabled(url), true);
    QCOMPARE(r->usesCustomInstallProcedures(url), false);
    QCOMPARE(r->getOpenUrl(url), QString());
    QCOMPARE(r->getChangelog(url), QString());
    QCOMPARE(r->getModuleName(url), APP_NAME);
    QCOMPARE(r->getDownloadUrl(url), QString());
    QCOMPARE(r->getPlatformKey(url), QStringLiteral("windows"));
    QCOMPARE(r->getLatestVersion(url), QString());
    QCOMPARE(r->getModuleVersion(url), APP_VERSION);
    QCOMPARE(r->getUserAgentString(url), BUILT_AGENT);
    QCOMPARE(r->getMandatoryUpdate(url), false);
}

void TestUpdateChecker::checkerPerUrlText_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("shared");

    const QString base = QStringLiteral("http://127.0.0.1:9/softver/index.php?lib=");
    QTest::newRow("same text") << base + "same" << base + "same" << true;
    QTest::newRow("letter case") << base + "case" << base.toUpper() + "case" << false;
    QTest::newRow("trailing slash") << "http://127.0.0.1:9/softver/slash"
                                    << "http://127.0.0.1:9/softver/slash/" << false;
    QTest::newRow("query order") << base + "order&os=win"
                                 << "http://127.0.0.1:9/softver/"
                                    "index.php?os=win&lib=order"
                                 << false;
}

void TestUpdateChecker::checkerPerUrlText()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, shared);

    UpdaterRegistry *r = registry();
    r->setModuleName(first, QStringLiteral("字体"));
    r->setModuleVersion(first, QStringLiteral("7.7"));
    r->setUseCustomInstallProcedures(first, true);

    QCOMPARE(r->getModuleName(first), QStringLiteral("字体"));
    QCOMPARE(r->getModuleName(second), shared ? QStringLiteral("字体") : APP_NAME);
    QCOMPARE(r->getModuleVersion(second), shared ? QStringLiteral("7.7") : APP_VERSION);
    QCOMPARE(r->usesCustomInstallProcedures(second), shared);
}

void TestUpdateChecker::appcastAnswers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("customAppcast");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("updateAvailable");

    // What the earlier check of the same checker stored, from valid.json.
    const QStringList kept = {"", u"修复了启动问题<br/>Faster start"_qs,
                              "http://127.0.0.1/packages/core/core.zip", "2.4.1"};
    const QStringList empty = {"", "", "", ""};
    const QStringList read = {"prompt", "download:", "checking"};
    const QStringList readNothingNewer = {"notice", "download:", "checking"};
    const QStringList unanswered = {"notice", "checking", "download:"};

    QTest::newRow("valid") << "200" << fixture("valid.json") << false << kept << read << true;
    QTest::newRow("platform entry missing")
        << "200" << fixture("no-platform.json") << false << empty << readNothingNewer << false;
    QTest::newRow("stored under winx64")
        << "200" << fixture("winx64.json") << false << empty << readNothingNewer << false;
    QTest::newRow("latest-version as a number")
        << "200" << fixture("version-number.json") << false
        << QStringList{"http://127.0.0.1/www/news", "the version is a number, not a text",
                       "http://127.0.0.1/packages/core/core.zip", ""}
        << readNothingNewer << false;
    QTest::newRow("top-level array")
        << "200" << fixture("array.json") << false << empty << readNothingNewer << false;
    QTest::newRow("redirected by the service")
        << "redirect" << fixture("winx64.json") << false << empty << readNothingNewer << false;

    QTest::newRow("HTML page with status 200")
        << "200" << fixture("page.html") << false << kept << unanswered << false;
    QTest::newRow("truncated JSON")
        << "200" << fixture("truncated.json") << false << kept << unanswered << false;
    QTest::newRow("empty body") << "200" << QByteArray() << false << kept << unanswered << false;
    QTest::newRow("connection cut inside the body")
        << "cut" << fixture("winx64.json") << false << kept << unanswered << false;
    QTest::newRow("404") << "404" << fixture("winx64.json") << false << kept << unanswered << false;
    QTest::newRow("500") << "500" << fixture("winx64.json") << false << kept << unanswered << false;

    // The raw answer goes to whoever listens; nothing is read, decided or downloaded.
    QTest::newRow("custom appcast")
        << "200" << fixture("winx64.json") << true << kept
        << QStringList{"appcast:" + QString::fromUtf8(fixture("winx64.json")), "checking"} << true;
}

void TestUpdateChecker::appcastAnswers()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, body);
    QFETCH(bool, customAppcast);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, events);
    QFETCH(bool, updateAvailable);

    TestHttpServer server;
    QVERIFY(server.listen());
    QString mode = QStringLiteral("earlier");
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        if (mode == QLatin1String("earlier"))
            TestHttpServer::respond(socket, 200, fixture("valid.json"));
        else if (mode == QLatin1String("redirect"))
            TestHttpServer::redirect(socket, 301, "/moved/appcast.json");
        else if (mode == QLatin1String("cut"))
            TestHttpServer::respondTruncated(socket, body, body.size() / 2);
        else
            TestHttpServer::respond(socket, mode.toInt(), body);
    });
    server.route(QStringLiteral("/moved/appcast.json"),
                 [&](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, body);
                 });

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setModuleVersion(url, QStringLiteral("2.0"));
    r->setModuleName(url, QStringLiteral("核心"));
    r->setUseCustomInstallProcedures(url, true);
    // With both notices on, which box appears shows what the decision was given.
    r->setNotifyOnFinish(url, true);

    CheckLog log(url);
    BoxAnswerer answerer({answering(&log, QStringLiteral("No"))},
                         BoxAnswerer::AfterSteps::RepeatLast);

    // An earlier check fills the four values, so that the row shows replaced versus kept.
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked() && log.reports() == 1, PATIENCE_MS);
    QCOMPARE(log.events, (QStringList{"prompt", "download:", "checking"}));
    log.events.clear();

    mode = answer;
    r->setUseCustomAppcast(url, customAppcast);
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked(), PATIENCE_MS);

    QCOMPARE(log.events, events);
    QCOMPARE(r->getOpenUrl(url), fields.at(0));
    QCOMPARE(r->getChangelog(url), fields.at(1));
    QCOMPARE(r->getDownloadUrl(url), fields.at(2));
    QCOMPARE(r->getLatestVersion(url), fields.at(3));
    QCOMPARE(r->getUpdateAvailable(url), updateAvailable);
    QCOMPARE(visibleDownloadWindows(), 0);
}

void TestUpdateChecker::forcedMode_data()
{
    QTest::addColumn<bool>("earlierNewer");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("savedAs");
    QTest::addColumn<bool>("updateAvailable");
    QTest::addColumn<bool>("downloaded"); // through a download window

    QTest::newRow("not newer") << false << "same"
                               << "core.zip" << false << true;
    // Nothing was ever read, so there is no address to fetch from: no download window opens
    // only to fail, and the check ends as an unanswered one.
    QTest::newRow("failed request, nothing read before") << false << "404"
                                                         << "" << false << false;
    QTest::newRow("answer naming no package") << false << "bare"
                                              << "" << false << false;
    QTest::newRow("not newer after a newer answer") << true << "same"
                                                    << "core.zip" << true << true;
    QTest::newRow("failed request after a newer answer") << true << "404"
                                                         << "core.zip" << true << true;
}

void TestUpdateChecker::forcedMode()
{
    QFETCH(bool, earlierNewer);
    QFETCH(QString, answer);
    QFETCH(QString, savedAs);
    QFETCH(bool, updateAvailable);
    QFETCH(bool, downloaded);

    TestHttpServer server;
    QVERIFY(server.listen());
    const QString packageUrl = server.url(QStringLiteral("/packages/core.zip")).toString();
    QString mode;
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        if (mode == QLatin1String("404")) {
            TestHttpServer::respond(socket, 404, "gone");
            return;
        }
        if (mode == QLatin1String("bare")) {
            TestHttpServer::respond(socket, 200, appcastFor({{"latest-version", "2.0"}}));
            return;
        }
        const QString latest = mode == QLatin1String("newer") ? "2.5" : "2.0";
        TestHttpServer::respond(
            socket, 200,
            appcastFor(
                {{"latest-version", latest}, {"download-url", packageUrl}, {"changelog", "x"}}));
    });
    server.route(QStringLiteral("/packages/core.zip"),
                 [](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, PACKAGE);
                 });
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());

    const QString url = nextUrl(server);
    const QList<Downloader *> windowsBefore = downloadWindows();
    UpdaterRegistry *r = registry();
    r->setDownloadDir(url, downloads.path());
    r->setUseCustomInstallProcedures(url, true);
    r->setModuleVersion(url, QStringLiteral("2.0"));
    r->setNotifyOnUpdate(url, false);

    CheckLog log(url);
    BoxAnswerer answerer({answering(&log, QStringLiteral("No"))},
                         BoxAnswerer::AfterSteps::RepeatLast);

    if (earlierNewer) {
        r->setModuleName(url, QStringLiteral("界面"));
        mode = QStringLiteral("newer");
        r->checkForUpdates(url);
        QTRY_VERIFY_WITH_TIMEOUT(log.checked(), PATIENCE_MS);
        QCOMPARE(r->getUpdateAvailable(url), true);
        log.events.clear();
    }

    r->setModuleName(url, QStringLiteral("force"));
    mode = answer;
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.reports() == 1, PATIENCE_MS);

    const QString path = savedAs.isEmpty() ? QString() : downloads.filePath(savedAs);
    // A check that read an answer reports before it ends, as when nothing is newer.
    if (answer == QLatin1String("bare"))
        QCOMPARE(log.events, (QStringList{"download:", "checking"}));
    else
        QCOMPARE(log.events, (QStringList{"checking", "download:" + path}));
    // The report came from the one download window this checker built for it.
    QCOMPARE(windowsSince(windowsBefore).size(), downloaded ? 1 : 0);
    QVERIFY(answerer.seenAll.isEmpty());
    QCOMPARE(r->getMandatoryUpdate(url), downloaded);
    QCOMPARE(r->getUpdateAvailable(url), updateAvailable);
    if (!path.isEmpty()) {
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), PACKAGE);
    }
}

void TestUpdateChecker::handOver_data()
{
    QTest::addColumn<QString>("packagePath");
    // User information written into the download address by the service itself.
    QTest::addColumn<QString>("addressUserInfo");
    QTest::addColumn<QString>("userName");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("savedAs");
    QTest::addColumn<QByteArray>("authorization");

    QTest::newRow("last piece is the file name")
        << "/packages/core/core.zip" << QString() << QString() << QString() << "core.zip"
        << QByteArray();
    // Windows cannot write "?" in a file name: the query stays, cleaned, and so does the kind.
    QTest::newRow("query stays in the last piece, cleaned for Windows")
        << "/packages/get?name=ui.zip" << QString() << QString() << QString() << "get_name=ui.zip"
        << QByteArray();
    QTest::newRow("ending in a slash: the window's fallback name")
        << "/packages/core/" << QString() << QString() << QString() << "Update.bin" << QByteArray();
    QTest::newRow("credentials taken literally")
        << "/packages/secure/svg.zip" << QString() << "mod user"
        << "p%41ss:"
        << "svg.zip"
        << "Basic " + QByteArray("mod user:p%41ss:").toBase64();
    QTest::newRow("address credentials kept while none are set")
        << "/packages/secure/svg.zip"
        << "svc:from-appcast" << QString() << QString() << "svg.zip"
        << "Basic " + QByteArray("svc:from-appcast").toBase64();
}

void TestUpdateChecker::handOver()
{
    QFETCH(QString, packagePath);
    QFETCH(QString, addressUserInfo);
    QFETCH(QString, userName);
    QFETCH(QString, password);
    QFETCH(QString, savedAs);
    QFETCH(QByteArray, authorization);

    TestHttpServer server;
    QVERIFY(server.listen());
    QUrl packageAddress = server.url(packagePath);
    packageAddress.setUserInfo(addressUserInfo);
    const QString packageUrl = packageAddress.toString();
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(
            socket, 200, appcastFor({{"latest-version", "1.0"}, {"download-url", packageUrl}}));
    });
    const QString routePath = QUrl(packageUrl).path();
    server.route(routePath, [&](const TestHttpServer::Request &request, QTcpSocket *socket) {
        if (!authorization.isEmpty() && request.header("authorization") != authorization) {
            TestHttpServer::respond(socket, 401, "who?",
                                    {{"WWW-Authenticate", "Basic realm=\"tolvar\""}});
            return;
        }
        TestHttpServer::respond(socket, 200, PACKAGE);
    });
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setDownloadDir(url, downloads.path());
    r->setUseCustomInstallProcedures(url, true);
    r->setModuleName(url, QStringLiteral("force"));
    if (!userName.isNull())
        r->setDownloadUserName(url, userName);
    if (!password.isNull())
        r->setDownloadPassword(url, password);

    CheckLog log(url);
    BoxAnswerer answerer({answering(&log, QStringLiteral("No"))},
                         BoxAnswerer::AfterSteps::RepeatLast);
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.reports() == 1, PATIENCE_MS);

    const QString path = downloads.filePath(savedAs);
    QCOMPARE(log.events, (QStringList{"checking", "download:" + path}));
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), PACKAGE);
    const TestHttpServer::Request last = server.requests().last();
    QCOMPARE(last.path, routePath);
    QCOMPARE(last.header("authorization"), authorization);
}

void TestUpdateChecker::decision_data()
{
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("moduleName");
    QTest::addColumn<bool>("mandatory");
    QTest::addColumn<bool>("notifyOnUpdate");
    QTest::addColumn<bool>("notifyOnFinish");
    QTest::addColumn<bool>("downloaderEnabled");
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<QString>("openPath");
    QTest::addColumn<QString>("answer");
    // What the user saw: "prompt", "notice" or nothing.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("informativeText");
    // Then what happened: the signals ("{saved}" is the package's path), an address opened
    // in the browser ("{open}" or "{package}"), and whether the application was told to quit.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<bool>("quits");

    const QString question = u"您确定更新到最新版本么?<br/><br/>"_qs;
    const QString mandatoryQuestion =
        QStringLiteral("Would you like to download the update now?<br />This is a mandatory "
                       "update, exiting now will close the application.<br/><br/>");
    const QString changelog = u"修复了启动问题<br/>Faster start"_qs;
    const QString changelogSection = u"<strong>更新日志:</strong><br/>"_qs + changelog;
    const QString heading = u"<h3>  核心  的 2.5-rc1  版已经发布，敬请更新!</h3>"_qs;
    const QStringList saved = {"prompt", "checking", "download:{saved}"};
    const QStringList nothing = {"prompt", "download:", "checking"};

    QTest::newRow("Yes downloads")
        << "2.5-rc1" << u"核心"_qs << false << true << false << true << changelog << ""
        << "Yes"
        << "prompt" << heading << question + changelogSection << saved << "" << false;
    QTest::newRow("Yes with open-url opens it")
        << "2.5-rc1" << u"核心"_qs << false << true << false << true << ""
        << "/www/news"
        << "Yes"
        << "prompt" << heading << question << nothing << "{open}" << false;
    QTest::newRow("Yes with the downloader off opens the package address")
        << "2.5-rc1" << u"核心"_qs << false << true << false << false << ""
        << ""
        << "Yes"
        << "prompt" << heading << question << nothing << "{package}" << false;
    QTest::newRow("No") << "2.5-rc1" << u"核心"_qs << false << true << false << true << changelog
                        << ""
                        << "No"
                        << "prompt" << heading << question + changelogSection << nothing << ""
                        << false;
    QTest::newRow("No on a mandatory update quits")
        << "2.5-rc1" << u"核心"_qs << true << true << false << true << changelog << ""
        << "No"
        << "prompt" << heading << mandatoryQuestion + changelogSection << nothing << "" << true;
    QTest::newRow("Escape on a mandatory update quits")
        << "2.5-rc1" << u"核心"_qs << true << true << false << true << ""
        << ""
        << "Escape"
        << "prompt" << heading << mandatoryQuestion << nothing << "" << true;
    QTest::newRow("only notify-on-finish still asks")
        << "2.5-rc1" << u"核心"_qs << false << false << true << true << ""
        << ""
        << "No"
        << "prompt" << heading << question << nothing << "" << false;
    QTest::newRow("both notices off: nothing asked")
        << "2.5-rc1" << u"核心"_qs << false << false << false << true << changelog << ""
        << "Yes"
        << ""
        << ""
        << "" << QStringList{"download:", "checking"} << "" << false;
    QTest::newRow("Force with a capital F is an ordinary name")
        << "2.5-rc1"
        << "Force" << false << true << false << true << ""
        << ""
        << "No"
        << "prompt" << u"<h3>  Force  的 2.5-rc1  版已经发布，敬请更新!</h3>"_qs << question
        << nothing << "" << false;
    QTest::newRow("not newer, notice on")
        << "2.0" << u"字体"_qs << false << true << true << true << changelog << ""
        << "Yes"
        << "notice"
        << "<h3>Congratulations! You are running the latest version of 字体</h3>"
        << "No updates are available for the moment"
        << QStringList{"notice", "download:", "checking"} << "" << false;
    QTest::newRow("not newer, notice off")
        << "2.0" << u"字体"_qs << false << true << false << true << changelog << ""
        << "Yes"
        << ""
        << ""
        << "" << QStringList{"download:", "checking"} << "" << false;
}

void TestUpdateChecker::decision()
{
    QFETCH(QString, latest);
    QFETCH(QString, moduleName);
    QFETCH(bool, mandatory);
    QFETCH(bool, notifyOnUpdate);
    QFETCH(bool, notifyOnFinish);
    QFETCH(bool, downloaderEnabled);
    QFETCH(QString, changelog);
    QFETCH(QString, openPath);
    QFETCH(QString, answer);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, informativeText);
    QFETCH(QStringList, events);
    QFETCH(QString, opened);
    QFETCH(bool, quits);

    TestHttpServer server;
    QVERIFY(server.listen());
    const QString packageUrl = server.url(QStringLiteral("/packages/core.zip")).toString();
    const QString openUrl = openPath.isEmpty() ? QString() : server.url(openPath).toString();
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200,
                                appcastFor({{"latest-version", latest},
                                            {"download-url", packageUrl},
                                            {"open-url", openUrl},
                                            {"changelog", changelog}}));
    });
    server.route(QStringLiteral("/packages/core.zip"),
                 [](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, PACKAGE);
                 });
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setDownloadDir(url, downloads.path());
    r->setUseCustomInstallProcedures(url, true);
    r->setModuleVersion(url, QStringLiteral("2.0"));
    r->setModuleName(url, moduleName);
    r->setMandatoryUpdate(url, mandatory);
    r->setNotifyOnUpdate(url, notifyOnUpdate);
    r->setNotifyOnFinish(url, notifyOnFinish);
    r->setDownloaderEnabled(url, downloaderEnabled);

    CheckLog log(url);
    BoxAnswerer answerer({answering(&log, answer)}, BoxAnswerer::AfterSteps::RepeatLast);
    UrlOpener browser;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    const auto unsetHandler =
        qScopeGuard([] { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); });
    QuitWatcher quitWatcher;
    qApp->installEventFilter(&quitWatcher);

    // A quit request only reaches the application while its own loop runs, so the check
    // runs there, until its one report has come.
    QTimer::singleShot(0, r, [r, url] { r->checkForUpdates(url); });
    QTimer done;
    connect(&done, &QTimer::timeout, this, [&log] {
        if (log.checked() && log.reports() == 1)
            QCoreApplication::exit(0);
    });
    done.start(10);
    QTimer giveUp;
    giveUp.setSingleShot(true);
    connect(&giveUp, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
    giveUp.start(30000);
    const int loopResult = QCoreApplication::exec();
    qApp->removeEventFilter(&quitWatcher);
    QCOMPARE(loopResult, 0);

    const QString savedPath = downloads.filePath(QStringLiteral("core.zip"));
    for (QString &event : events)
        event.replace(QLatin1String("{saved}"), savedPath);
    QCOMPARE(log.events, events);

    if (box.isEmpty()) {
        QVERIFY(answerer.seenAll.isEmpty());
    } else {
        QCOMPARE(answerer.seenAll.size(), 1);
        const SeenBox &seen = answerer.seenAll.first();
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.informativeText, informativeText);
        QCOMPARE(seen.icon, QMessageBox::Information);
        QCOMPARE(seen.textFormat, Qt::RichText);
        if (box == QLatin1String("prompt")) {
            QCOMPARE(seen.title, u"拓瓦(tolvar)"_qs);
            QCOMPARE(seen.buttons, QMessageBox::Yes | QMessageBox::No);
            QCOMPARE(seen.defaultButton, QMessageBox::Yes);
        } else {
            QCOMPARE(seen.title, QString());
            QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Close));
        }
    }

    QList<QUrl> expectedOpened;
    if (opened == QLatin1String("{open}"))
        expectedOpened << QUrl(openUrl);
    else if (opened == QLatin1String("{package}"))
        expectedOpened << QUrl(packageUrl);
    QCOMPARE(browser.opened, expectedOpened);
    QCOMPARE(quitWatcher.requests, quits ? 1 : 0);
    const bool downloaded = events.contains("download:" + savedPath);
    QCOMPARE(server.requestCount(QStringLiteral("/packages/core.zip")), downloaded ? 1 : 0);
    QCOMPARE(QFile::exists(savedPath), downloaded);
}

void TestUpdateChecker::offerThisBuildCannotTake_data()
{
    QTest::addColumn<bool>("signedBuild"); // the checker verifies packages with a key
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("deltaSignature"); // of a delta from the installed version; "" none
    QTest::addColumn<QString>("openUrl");        // "{page}" for a page on the loopback server
    QTest::addColumn<bool>("downloaderEnabled");
    QTest::addColumn<QString>("downloadUrl"); // "{package}" for the package on the server
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("reason"); // what the log line says, when not offered

    const QString goodShape = QString::fromLatin1(QByteArray(64, 's').toBase64());
    const QString noSignature = "the appcast gives no signature for the package";
    QTest::newRow("signed build, no signature")
        << true << ""
        << ""
        << "" << true << "{package}" << false << noSignature;
    QTest::newRow("signed build, signature of the wrong size")
        << true << QString::fromLatin1(QByteArray(20, 's').toBase64()) << ""
        << "" << true << "{package}" << false
        << "the appcast's signature is not base64 of 64 bytes";
    QTest::newRow("signed build, signed delta from the installed version, unsigned package")
        << true << "" << goodShape << "" << true << "{package}" << true << "";
    QTest::newRow("signed build, a web page to open needs no signature")
        << true << ""
        << ""
        << "{page}" << true << "{package}" << true << "";
    QTest::newRow("unsigned build, no signature") << false << ""
                                                  << ""
                                                  << "" << true << "{package}" << true << "";
    const QString notWeb = "the address to open is not an http or https page: ";
    for (const QString address : {"file:///tmp/evil.desktop", "file://host/share/x.exe",
                                  "smb://host/share/x.exe", "https:x.exe", "javascript:alert(1)"}) {
        QTest::addRow("signed build, open-url %s", qPrintable(address))
            << true << ""
            << "" << address << true << "{package}" << false << notWeb + address;
    }
    QTest::newRow("unsigned build, open-url of a file on a share")
        << false << ""
        << ""
        << "file://host/share/x.exe" << true << "{package}" << false
        << notWeb + "file://host/share/x.exe";
    QTest::newRow("downloader off, package address of a local file")
        << false << ""
        << ""
        << "" << false << "file:///tmp/evil.exe" << false << notWeb + "file:///tmp/evil.exe";
}

// An update is offered only when what Yes does is something this build accepts: a package it
// could verify, a web page. Anything else is no update, decided before the prompt, logged once
// for as many checks as find it, and never downloaded or opened.
void TestUpdateChecker::offerThisBuildCannotTake()
{
    QFETCH(bool, signedBuild);
    QFETCH(QString, signature);
    QFETCH(QString, deltaSignature);
    QFETCH(QString, openUrl);
    QFETCH(bool, downloaderEnabled);
    QFETCH(QString, downloadUrl);
    QFETCH(bool, offered);
    QFETCH(QString, reason);

    TestHttpServer server;
    QVERIFY(server.listen());
    openUrl.replace("{page}", server.url(QStringLiteral("/www/news")).toString());
    downloadUrl.replace("{package}", server.url(QStringLiteral("/packages/core.zip")).toString());
    QJsonObject entry{{"latest-version", "2.1"}, {"download-url", downloadUrl}};
    if (!signature.isEmpty())
        entry.insert("signature", signature);
    if (!openUrl.isEmpty())
        entry.insert("open-url", openUrl);
    if (!deltaSignature.isEmpty()) {
        entry.insert(
            "deltas",
            QJsonArray{QJsonObject{
                {"from", "2.0"},
                {"download-url", server.url(QStringLiteral("/packages/core-delta.zip")).toString()},
                {"signature", deltaSignature}}});
    }
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, appcastFor(entry));
    });
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setDownloadDir(url, downloads.path());
    r->setUseCustomInstallProcedures(url, true);
    r->setModuleVersion(url, QStringLiteral("2.0"));
    r->setModuleName(url, QStringLiteral("core"));
    r->setDownloaderEnabled(url, downloaderEnabled);
    r->setDeltaAllowed(url, true);
    r->setPackageVerification(url, QStringLiteral("core"),
                              signedBuild ? QByteArray(32, 'k').toBase64() : QByteArray());

    CheckLog log(url);
    // No is enough to see the prompt; what Yes does with each address is the decision test's.
    BoxAnswerer answerer({answering(&log, QStringLiteral("No"))},
                         BoxAnswerer::AfterSteps::RepeatLast);
    UrlOpener opener;
    const QStringList schemes{"http", "https", "file", "smb", "javascript"};
    for (const QString &scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &opener, "open");
    const auto unsetHandlers = qScopeGuard([&schemes] {
        for (const QString &scheme : schemes)
            QDesktopServices::unsetUrlHandler(scheme);
    });
    // The warnings the checks log.
    const MessageCapture warnings(QtWarningMsg, MessageCapture::PassOn::Yes);

    // The same answer twice in one run, as a launcher that checks again would get it.
    for (int check = 1; check <= 2; ++check) {
        r->checkForUpdates(url);
        QTRY_VERIFY_WITH_TIMEOUT(log.reports() == check, PATIENCE_MS);
    }

    const QStringList once{"download:", "checking"};
    const QStringList prompted = QStringList{"prompt"} + once;
    QCOMPARE(log.events, offered ? prompted + prompted : once + once);
    QCOMPARE(r->getUpdateAvailable(url), offered);
    QCOMPARE(opener.opened, QList<QUrl>());
    QCOMPARE(server.requests().size(), 2);
    const QStringList refusals = warnings.lines().filter(u"拒绝提供更新"_qs);
    if (offered) {
        QCOMPARE(refusals, QStringList());
    } else {
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals.first().contains(url) && refusals.first().contains("2.1") &&
                     refusals.first().contains(reason),
                 qPrintable(refusals.first()));
    }
}

void TestUpdateChecker::userAgent_data()
{
    QTest::addColumn<bool>("setByCaller");
    QTest::addColumn<QString>("agent");

    QTest::newRow("built from the application") << false << BUILT_AGENT;
    QTest::newRow("set by the caller") << true << u"Tolvar/1.0.7 (Windows; 拓瓦)"_qs;
    QTest::newRow("empty: no header of its own") << true << "";
}

void TestUpdateChecker::userAgent()
{
    QFETCH(bool, setByCaller);
    QFETCH(QString, agent);

    TestHttpServer server;
    QVERIFY(server.listen());
    const QString packageUrl = server.url(QStringLiteral("/packages/fonts.zip")).toString();
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(
            socket, 200, appcastFor({{"latest-version", "1.0"}, {"download-url", packageUrl}}));
    });
    server.route(QStringLiteral("/packages/fonts.zip"),
                 [](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, PACKAGE);
                 });
    server.route(QStringLiteral("/baseline"),
                 [](const TestHttpServer::Request &, QTcpSocket *socket) {
                     TestHttpServer::respond(socket, 200, "{}");
                 });

    // Without a header of its own a request carries whatever the network layer adds by
    // itself; a plain request to the same server shows what that is.
    QNetworkAccessManager plain;
    QNetworkReply *baselineReply = plain.get(QNetworkRequest(server.url("/baseline")));
    QSignalSpy baselineDone(baselineReply, &QNetworkReply::finished);
    QVERIFY(baselineDone.wait(PATIENCE_MS));
    baselineReply->deleteLater();
    const TestHttpServer::Request baseline = server.requests().last();

    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());
    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setDownloadDir(url, downloads.path());
    r->setUseCustomInstallProcedures(url, true);
    r->setModuleName(url, QStringLiteral("force"));
    if (setByCaller)
        r->setUserAgentString(url, agent);

    CheckLog log(url);
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.reports() == 1, PATIENCE_MS);
    QCOMPARE(log.events.last(), "download:" + downloads.filePath(QStringLiteral("fonts.zip")));

    // The check and the download it hands over carry the same agent.
    const QList<TestHttpServer::Request> seen = server.requests().mid(1);
    QCOMPARE(seen.size(), 2);
    for (const TestHttpServer::Request &request : seen) {
        if (agent.isEmpty()) {
            QCOMPARE(request.hasHeader("user-agent"), baseline.hasHeader("user-agent"));
            QCOMPARE(request.header("user-agent"), baseline.header("user-agent"));
        } else {
            QCOMPARE(request.header("user-agent"), agent.toUtf8());
        }
    }
}

void TestUpdateChecker::unanswered_data()
{
    QTest::addColumn<QString>("service");
    // The requests the service sees before the check gives up.
    QTest::addColumn<int>("fewestRequests");
    QTest::addColumn<int>("mostRequests");

    // Held open without a byte: only the transfer time-out ends it.
    QTest::newRow("service never answers") << "silent" << 1 << 1;
    // One request and ten redirects; a closed connection may make the network layer send
    // one again, but never anywhere near the fifty redirects it would follow by itself.
    QTest::newRow("redirect loop") << "loop" << 11 << 20;
    QTest::newRow("nothing listening") << "closed" << 0 << 0;
    // The plain-http service behind the redirect must never be asked.
    QTest::newRow("https redirecting down to http") << "downgrade" << 0 << 0;
}

void TestUpdateChecker::unanswered()
{
    QFETCH(QString, service);
    QFETCH(int, fewestRequests);
    QFETCH(int, mostRequests);

    TestHttpServer server;
    QVERIFY(server.listen());
    QList<QTcpSocket *> held;
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &request, QTcpSocket *socket) {
        if (service == QLatin1String("loop"))
            TestHttpServer::redirect(socket, 302, request.target);
        else
            held.append(socket);
    });

    QString url = nextUrl(server);
    if (service == QLatin1String("closed")) {
        TestHttpServer closed;
        QVERIFY(closed.listen());
        url = nextUrl(closed);
    }
    TestHttpServer secure;
    if (service == QLatin1String("downgrade")) {
        if (const QString missing = TestHttpServer::tlsServerMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(secure.listenTls(QStringLiteral(TOLVAR_TEST_DATA "/tls/loopback.crt"),
                                 QStringLiteral(TOLVAR_TEST_DATA "/tls/loopback.key")));
        const QByteArray plainUrl = url.toUtf8();
        secure.route(APPCAST_PATH, [plainUrl](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::redirect(socket, 302, plainUrl);
        });
        url = nextUrl(secure);
    }

    UpdaterRegistry *r = registry();
    r->setModuleName(url, QStringLiteral("声音"));
    CheckLog log(url);
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked(), PATIENCE_MS);

    QCOMPARE(log.events, (QStringList{"checking", "download:"}));
    const int requests = server.requestCount(APPCAST_PATH);
    QVERIFY2(requests >= fewestRequests && requests <= mostRequests,
             qPrintable(QString::number(requests)));
    QCOMPARE(r->getUpdateAvailable(url), false);
    // The secure service was reached, so the check failed at the redirect, not at TLS.
    if (service == QLatin1String("downgrade"))
        QCOMPARE(secure.requestCount(APPCAST_PATH), 1);
}

void TestUpdateChecker::checkSentAhead_data()
{
    QTest::addColumn<bool>("answerBeforeTurn");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("events");

    // The service's 2.0 is newer than the version at the time of sending, not than the one at
    // the check's turn: no prompt.
    QTest::newRow("answered before the turn")
        << true << 200 << QStringList{"download:", "checking"};
    QTest::newRow("answered after the turn")
        << false << 200 << QStringList{"download:", "checking"};
    QTest::newRow("failed before the turn") << true << 500 << QStringList{"checking", "download:"};
}

// A request sent ahead is answered once, at the check's turn, decided with the settings of
// the turn, and reported after checkForUpdates has returned, as an answer to a request sent
// then would be.
void TestUpdateChecker::checkSentAhead()
{
    QFETCH(bool, answerBeforeTurn);
    QFETCH(int, status);
    QFETCH(QStringList, events);

    TestHttpServer server;
    QVERIFY(server.listen());
    QList<QPointer<QTcpSocket>> waiting;
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        waiting.append(socket);
    });
    auto answer = [&](int index) {
        QVERIFY(waiting.value(index));
        TestHttpServer::respond(waiting.at(index), status, appcastFor({{"latest-version", "2.0"}}));
    };

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setModuleName(url, QStringLiteral("核心"));
    r->setModuleVersion(url, QStringLiteral("1.0"));
    CheckLog log(url);
    BoxAnswerer answerer({answering(&log, QStringLiteral("No"))},
                         BoxAnswerer::AfterSteps::RepeatLast);

    r->sendCheckAhead(url);
    r->sendCheckAhead(url); // outstanding already: nothing more is sent
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting.size()), 1, PATIENCE_MS);
    if (answerBeforeTurn) {
        answer(0);
        QTRY_VERIFY_WITH_TIMEOUT(!waiting.first(), PATIENCE_MS);
        QTest::qWait(200);
        QCOMPARE(log.events, QStringList());
    }

    r->setModuleVersion(url, QStringLiteral("2.0"));
    r->checkForUpdates(url);
    QCOMPARE(log.events, QStringList());
    if (!answerBeforeTurn)
        answer(0);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked() && log.reports() == 1, PATIENCE_MS);
    QCOMPARE(log.events, events);
    QCOMPARE(server.requestCount(APPCAST_PATH), 1);

    // The answer is used once: the next check asks again.
    log.events.clear();
    r->checkForUpdates(url);
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting.size()), 2, PATIENCE_MS);
    answer(1);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked() && log.reports() == 1, PATIENCE_MS);
    QCOMPARE(log.events, events);
}

void TestUpdateChecker::bounded_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("warning"); // empty: the appcast is read
    QTest::addColumn<int>("deadlineMs");

    // The size rows get a deadline no wait here reaches, so that only the size can end them
    // however slow the machine is; the time rows get a short one.
    constexpr int never = 10 * PATIENCE_MS;
    QTest::newRow("body without length that never ends") << "endless"
                                                         << "更新信息过大" << never;
    QTest::newRow("declared length over the limit") << "declared"
                                                    << "更新信息过大" << never;
    QTest::newRow("one byte now and then") << "trickle"
                                           << "更新检查超时" << 1500;
    QTest::newRow("redirected in time, then trickling") << "redirect-trickle"
                                                        << "更新检查超时" << 1500;
    QTest::newRow("appcast exactly at the limit") << "at-limit" << QString() << never;
}

// With a limit of 4 KiB and a deadline: a check ends as unanswered, once, as soon as the body
// grows past the limit or the deadline passes, however the service spreads its bytes; an
// appcast within the limit is read as always.
void TestUpdateChecker::bounded()
{
    QFETCH(QString, service);
    QFETCH(QString, warning);
    QFETCH(int, deadlineMs);
    constexpr qint64 limit = 4096;

    TestHttpServer server;
    QVERIFY(server.listen());
    qint64 bytesSent = 0;
    int trickled = 0; // bytes of the trickle, one every 300 ms
    const QByteArray head = TestHttpServer::statusLine(200) + "Connection: close\r\n";
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &request, QTcpSocket *socket) {
        if (service == QLatin1String("endless")) {
            socket->write(head + "\r\n");
            const auto feed = [socket, &bytesSent] {
                while (socket->state() == QAbstractSocket::ConnectedState &&
                       socket->bytesToWrite() < 65536) {
                    socket->write(QByteArray(16384, ' '));
                    bytesSent += 16384;
                }
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, feed);
            feed();
        } else if (service == QLatin1String("declared")) {
            socket->write(head + "Content-Length: 1000000000\r\n\r\n{");
        } else if (service == QLatin1String("redirect-trickle") &&
                   !request.target.contains("&moved")) {
            // The redirect comes late, so only a deadline over the whole check is met.
            QTimer::singleShot(1000, socket, [socket, request] {
                TestHttpServer::redirect(socket, 302, request.target + "&moved");
            });
        } else if (service == QLatin1String("at-limit")) {
            QByteArray body = appcastFor({{"latest-version", "0.1"}});
            body += QByteArray(limit - body.size(), ' ');
            TestHttpServer::respond(socket, 200, body);
        } else {
            socket->write(head + "\r\n{");
            auto *timer = new QTimer(socket);
            connect(timer, &QTimer::timeout, socket, [socket, &trickled] {
                socket->write(" ");
                ++trickled;
            });
            timer->start(300);
        }
    });

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setModuleName(url, QStringLiteral("声音"));
    r->setCheckLimits(url, limit, deadlineMs);
    CheckLog log(url);
    if (!warning.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^" + warning + " \"" + server.url("").toString()));
    }
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked(), PATIENCE_MS);

    if (warning.isEmpty()) {
        QCOMPARE(log.events, (QStringList{"download:", "checking"}));
        QCOMPARE(r->getLatestVersion(url), QString("0.1"));
        return;
    }
    QCOMPARE(log.events, (QStringList{"checking", "download:"}));
    // The deadline, not the default one of 30 s, ended the trickle: counted in the service's own
    // ticks, which a busy machine delays together with the deadline, rather than in wall time.
    QVERIFY2(trickled < 30, qPrintable(QString::number(trickled)));
    // Stopped at the limit: what was sent beyond it sits in the system's socket buffers.
    QVERIFY2(bytesSent < 8 * 1024 * 1024, qPrintable(QString::number(bytesSent)));
    QTest::qWait(500);
    QCOMPARE(log.events.size(), 2);
}

QTEST_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
