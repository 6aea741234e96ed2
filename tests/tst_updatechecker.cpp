// The checker stands between the launcher and the update service. The launcher moves on by
// one module per downloadFinished, so every check must end in exactly one such report, in
// the right order with checkingFinished, whatever the service answers; and the user must see
// the right question, or none, before anything is downloaded or opened.
#include "boxanswerer.h"
#include "downloader.h"
#include "messagecapture.h"
#include "offeredappcast.h"
#include "patience.h"
#include "testhttpserver.h"
#include "updaterregistry.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFile>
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
// If the name and the version were filled in by one arg() after another, the "%2" inside the name
// could take the version as well, giving "tolvar3.1.4probe/3.1.4".
const QString BUILT_AGENT = QStringLiteral("tolvar%2probe/3.1.4 (Qt; Updater)");
// Routes are registered under this path without a query, so one route answers every "?lib=caseN"
// address that nextUrl builds.
const QString APPCAST_PATH = QStringLiteral("/softver/index.php");
const QByteArray PACKAGE = QByteArray("PK\x03\x04 module package bytes ") + QByteArray(300, 'p');

// A missing file aborts the whole run instead of returning empty bytes, since an empty body is
// itself a case in appcastAnswers and must not come about by accident.
QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(TOLVAR_TEST_DATA "/appcast/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

UpdaterRegistry *registry()
{
    return UpdaterRegistry::getInstance();
}

// topLevelWidgets also lists hidden widgets, so the result includes windows left from earlier
// cases. Callers therefore either count the visible ones or compare with a list taken beforehand.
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
    // The registry outlives each log, so the connections use this object as their context and end
    // with it. Create the log before the check starts, or early signals are lost. BoxAnswerer
    // appends to the same list, which is what puts boxes and signals into one order.
    explicit CheckLog(const QString &url)
        : url(url)
    {
        connect(registry(), &UpdaterRegistry::checkingFinished, this,
                [this](const QString &from) { add(QStringLiteral("checking"), from); });
        connect(registry(), &UpdaterRegistry::downloadFinished, this,
                [this](const QString &from, const QString &path) {
                    // An empty path leaves the bare text "download:", which is how the tests
                    // recognise a check that ended without a saved file.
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

    // Counts by prefix, so a report with a path, one without and one from another URL all count.
    // The tests wait for exactly one, and a second report arriving before the wait looks again
    // makes that wait fail.
    int reports() const
    {
        int count = 0;
        for (const QString &event : events)
            count += event.startsWith(QLatin1String("download:")) ? 1 : 0;
        return count;
    }

    // Needs the exact text, so a checkingFinished of another URL, recorded with its suffix, does
    // not satisfy it.
    bool checked() const { return events.contains(QStringLiteral("checking")); }

    QString url;
    QStringList events;
};

// Answers the message boxes the checker shows, the way a user would, and notes in the log
// which kind each was. Any other modal dialog is refused, so a wrong turn cannot hang.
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
    // QDesktopServices calls this slot by its name, "open", so it must stay a slot under that name
    // and the class needs Q_OBJECT.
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
        // Returning true stops the event before the application object handles it, so the loop
        // keeps running and the test can still see which signals follow the quit request. All
        // other events pass through unchanged.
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
    void reports_data();
    void reports();
    void forcedMode_data();
    void forcedMode();
    void handOver_data();
    void handOver();
    void decision_data();
    void decision();
    void refusalLoggedOnce_data();
    void refusalLoggedOnce();
    void userAgent_data();
    void userAgent();

private:
    QString nextUrl(const TestHttpServer &server);

    QTemporaryDir home;
    // Raised before each use and never reset, so it also keeps the rows of one test function
    // apart, not just the functions.
    int urlCount = 0;
};

void TestUpdateChecker::initTestCase()
{
    // Downloads default to the home folder's Downloads; keep them out of the real one.
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    // Name and version have to be set before the first use of the registry, because a new URL
    // takes its module name, module version and user agent from them.
    QCoreApplication::setApplicationName(APP_NAME);
    QCoreApplication::setApplicationVersion(APP_VERSION);
    // The decision's quit request is watched while the application's own loop runs; closing
    // a message box must not be what ends that loop.
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(TestHttpServer::trustCertificate(QStringLiteral(TOLVAR_TEST_DATA "/tls/loopback.crt")));
}

// QtTest calls this after every data row, whether it passed or failed. The windows are hidden and
// not deleted, because the tests did not create them.
void TestUpdateChecker::cleanup()
{
    // A failed download leaves its window up; later tests count visible windows.
    for (Downloader *window : downloadWindows())
        window->hide();
}

// The registry is one per process: every case gets URLs no other case has used.
QString TestUpdateChecker::nextUrl(const TestHttpServer &server)
{
    // The first calls give "?lib=case1", "?lib=case2" and so on. A different query is enough for a
    // fresh checker, since checkers are told apart by the exact text of the URL, as
    // checkerPerUrlText shows.
    return server.url(APPCAST_PATH + QStringLiteral("?lib=case%1").arg(++urlCount)).toString();
}

// Just reading a setting is enough to get the defaults, and no check is started, so nothing is
// sent to the address. The URL must not be used by another test, or its stored settings would show
// up here.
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

// Apart from the first row, each pair could be seen as the same or nearly the same address, yet
// must lead to two checkers. Each row also uses a path or query of its own, because settings made
// in one row stay in the registry for the next.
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

    // Settings are made on the first URL and read through the second. A shared checker returns
    // them, while a separate one still has its defaults: the application's name and version, and
    // false for the install flag.
    UpdaterRegistry *r = registry();
    r->setModuleName(first, QStringLiteral("字体"));
    r->setModuleVersion(first, QStringLiteral("7.7"));
    r->setUseCustomInstallProcedures(first, true);

    QCOMPARE(r->getModuleName(first), QStringLiteral("字体"));
    QCOMPARE(r->getModuleName(second), shared ? QStringLiteral("字体") : APP_NAME);
    QCOMPARE(r->getModuleVersion(second), shared ? QStringLiteral("7.7") : APP_VERSION);
    QCOMPARE(r->usesCustomInstallProcedures(second), shared);
}

namespace {} // namespace

void TestUpdateChecker::reports_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("customAppcast");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("warning"); // the start of the line logged, empty for none

    // After a read appcast the module's report comes before the check's end, after an
    // unanswered check it comes after; the raw answer for its owner ends the check alone.
    QTest::newRow("read") << "valid.json" << false << QStringList{"download:", "checking"}
                          << QString();
    QTest::newRow("HTTP error") << "404" << false << QStringList{"checking", "download:"}
                                << u"检查失败 \"{appcast}\" \"HTTP 404\""_qs;
    QTest::newRow("unreadable") << "page.html" << false << QStringList{"checking", "download:"}
                                << u"检查失败 \"{appcast}\" unreadable appcast"_qs;
    QTest::newRow("larger than an appcast may be")
        << "large" << false << QStringList{"checking", "download:"}
        << u"更新信息过大 \"{appcast}\""_qs;
    QTest::newRow("custom appcast")
        << "valid.json" << true
        << QStringList{"appcast:" + QString::fromUtf8(fixture("valid.json")), "checking"}
        << QString();
}

void TestUpdateChecker::reports()
{
    QFETCH(QString, answer);
    QFETCH(bool, customAppcast);
    QFETCH(QStringList, events);
    QFETCH(QString, warning);

    TestHttpServer server;
    QVERIFY(server.listen());
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        if (answer == QLatin1String("404"))
            TestHttpServer::respond(socket, 404, "gone");
        else if (answer == QLatin1String("large"))
            TestHttpServer::respond(socket, 200, QByteArray(8192, ' '));
        else
            TestHttpServer::respond(socket, 200, fixture(answer));
    });

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setModuleVersion(url, QStringLiteral("2.4.1"));
    r->setModuleName(url, QStringLiteral("核心"));
    r->setUseCustomAppcast(url, customAppcast);
    r->setCheckLimits(url, 4096, PATIENCE_MS);
    CheckLog log(url);
    const MessageCapture warningCapture(QtWarningMsg, MessageCapture::PassOn::Yes);

    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.checked() && (customAppcast || log.reports() == 1), PATIENCE_MS);
    QTest::qWait(100);
    QCOMPARE(log.events, events);
    QCOMPARE(visibleDownloadWindows(), 0);
    const QStringList warnings = warningCapture.lines();
    if (warning.isEmpty()) {
        QCOMPARE(warnings, QStringList());
    } else {
        QCOMPARE(warnings.size(), 1);
        warning.replace(QLatin1String("{appcast}"), url);
        QVERIFY2(warnings.first().startsWith(warning), qPrintable(warnings.first()));
    }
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

// The rows combine the settings with the user's answer. Each fixes four things together: the box
// and its wording, the order of events, the address opened in the browser and whether the
// application is asked to quit.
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
    // Expected after the question when the appcast has a changelog. Rows with an empty changelog
    // expect the question alone, without this heading.
    const QString changelogSection = u"<strong>更新日志:</strong><br/>"_qs + changelog;
    const QString heading = u"<h3>  核心  的 2.5-rc1  版已经发布，敬请更新!</h3>"_qs;
    // After a Yes that downloads, checkingFinished comes first and the report follows once the
    // file is saved. In the other cases nothing is fetched, so the empty report is sent straight
    // away and comes first.
    const QStringList saved = {"prompt", "checking", "download:{saved}"};
    const QStringList nothing = {"prompt", "download:", "checking"};

    // "2.5-rc1" counts as newer than 2.0, and the heading shows the version with its suffix.
    QTest::newRow("Yes downloads")
        << "2.5-rc1" << u"核心"_qs << false << true << false << true << changelog << ""
        << "Yes"
        << "prompt" << heading << question + changelogSection << saved << "" << false;
    // The appcast names a package as well, but an open address takes precedence: the browser gets
    // it, nothing is downloaded, and the report has an empty path.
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
    // Dismissing the question must count as No, otherwise Escape would be a way past a mandatory
    // update.
    QTest::newRow("Escape on a mandatory update quits")
        << "2.5-rc1" << u"核心"_qs << true << true << false << true << ""
        << ""
        << "Escape"
        << "prompt" << heading << mandatoryQuestion << nothing << "" << true;
    // For a newer version, one of the two notice settings is enough to bring up the question. The
    // next row, with both off, shows the silent case.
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
    // The comparison with "force" depends on case, so this name gets the ordinary question and
    // appears in the heading.
    QTest::newRow("Force with a capital F is an ordinary name")
        << "2.5-rc1"
        << "Force" << false << true << false << true << ""
        << ""
        << "No"
        << "prompt" << u"<h3>  Force  的 2.5-rc1  版已经发布，敬请更新!</h3>"_qs << question
        << nothing << "" << false;
    // The offered version equals the module's 2.0. The changelog is in the appcast but must not
    // appear in the notice, whose second text is a fixed sentence.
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

void TestUpdateChecker::refusalLoggedOnce_data()
{
    // The reason is what the log line says.
    addOfferColumns();

    // Which offers are refused, and why, is the check's own test; these show the line.
    QTest::newRow("signed build, no signature")
        << true << ""
        << ""
        << "" << true << "{package}" << false << "the appcast gives no signature for the package";
    QTest::newRow("unsigned build, open-url of a file on a share")
        << false << ""
        << ""
        << "file://host/share/x.exe" << true << "{package}" << false
        << "the address to open is not an http or https page: file://host/share/x.exe";
    QTest::newRow("unsigned build, no signature") << false << ""
                                                  << ""
                                                  << "" << true << "{package}" << true << "";
}

// An offer this build cannot take is no update: no prompt, logged once for as many checks as
// find it, and never downloaded or opened.
void TestUpdateChecker::refusalLoggedOnce()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const OfferRow row = OfferRow::serve(server, APPCAST_PATH);
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());

    const QString url = nextUrl(server);
    UpdaterRegistry *r = registry();
    r->setDownloadDir(url, downloads.path());
    r->setUseCustomInstallProcedures(url, true);
    r->setModuleVersion(url, QStringLiteral("2.0"));
    r->setModuleName(url, QStringLiteral("core"));
    r->setDownloaderEnabled(url, row.downloaderEnabled);
    r->setDeltaAllowed(url, true);
    r->setPackageVerification(url, QStringLiteral("core"),
                              row.signedBuild ? QByteArray(32, 'k').toBase64() : QByteArray());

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
    const MessageCapture warningCapture(QtWarningMsg, MessageCapture::PassOn::Yes);

    // The same answer twice in one run, as a launcher that checks again would get it.
    for (int check = 1; check <= 2; ++check) {
        r->checkForUpdates(url);
        QTRY_VERIFY_WITH_TIMEOUT(log.reports() == check, PATIENCE_MS);
    }

    const QStringList once{"download:", "checking"};
    const QStringList prompted = QStringList{"prompt"} + once;
    QCOMPARE(log.events, row.offered ? prompted + prompted : once + once);
    QCOMPARE(r->getUpdateAvailable(url), row.offered);
    QCOMPARE(opener.opened, QList<QUrl>());
    QCOMPARE(server.requests().size(), 2);
    const QStringList refusals = warningCapture.lines().filter(u"拒绝提供更新"_qs);
    if (row.offered) {
        QCOMPARE(refusals, QStringList());
    } else {
        QCOMPARE(refusals.size(), 1);
        QVERIFY2(refusals.first().contains(url) && refusals.first().contains("2.1") &&
                     refusals.first().contains(row.reason),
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

// Three requests reach the server in a fixed order: the plain baseline, the check and the package
// download. The comparisons rely on that order, so a further request before the baseline would
// shift them.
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
    // Forces the download, so the older version 1.0 is fetched without a question. This test has
    // no BoxAnswerer, and a box would stay open with nobody to close it.
    r->setModuleName(url, QStringLiteral("force"));
    // Setting an empty agent is not the same as setting none. Without the call the checker uses
    // the agent built from the application, while an empty one means that no header is added.
    if (setByCaller)
        r->setUserAgentString(url, agent);

    CheckLog log(url);
    r->checkForUpdates(url);
    QTRY_VERIFY_WITH_TIMEOUT(log.reports() == 1, PATIENCE_MS);
    QCOMPARE(log.events.last(), "download:" + downloads.filePath(QStringLiteral("fonts.zip")));

    // The check and the download it hands over carry the same agent.
    const QList<TestHttpServer::Request> seen = server.requests().mid(1);
    // The baseline is dropped, so exactly the check and the download must remain. A repeated
    // request would make the test fail here.
    QCOMPARE(seen.size(), 2);
    for (const TestHttpServer::Request &request : seen) {
        if (agent.isEmpty()) {
            // Presence is compared as well as the value, since a header that is missing and one
            // that is sent empty may both read as empty.
            QCOMPARE(request.hasHeader("user-agent"), baseline.hasHeader("user-agent"));
            QCOMPARE(request.header("user-agent"), baseline.header("user-agent"));
        } else {
            QCOMPARE(request.header("user-agent"), agent.toUtf8());
        }
    }
}

// Classes with Q_OBJECT are defined in this source file, so the generated moc code has to be
// included after them, or their signals and slots would not link.
QTEST_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
