// The check without a window: what it asks the service, within which limits, what it reads from
// the answer and what it concludes may be done with it. Every check it starts must report once,
// whatever the service answers, and the user is asked only where the answer leaves a choice.
#include "offeredappcast.h"
#include "patience.h"
#include "testhttpserver.h"
#include "updatecheck.h"
#include "updatequestions.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

namespace {

const QString APPCAST_PATH = QStringLiteral("/softver/index.php");

QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(TOLVAR_TEST_DATA "/appcast/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

CheckSettings settingsFor(const QString &url, const QString &moduleName,
                          const QString &moduleVersion)
{
    CheckSettings settings;
    settings.url = url;
    settings.platformKey = QStringLiteral("windows");
    settings.moduleName = moduleName;
    settings.moduleVersion = moduleVersion;
    return settings;
}

} // namespace

// The user, as the check meets them: answers every prompt the same way and remembers what each
// question and notice was about.
class AnsweringUser : public UpdateQuestions
{
public:
    struct Prompt
    {
        QString moduleName;
        QString latestVersion;
        QString changelog;
        bool mandatory = false;
    };

    bool askToUpdate(const QString &moduleName, const QString &latestVersion,
                     const QString &changelog, bool mandatory) override
    {
        asked << QStringLiteral("prompt");
        prompts.append({moduleName, latestVersion, changelog, mandatory});
        return yes;
    }

    void showNoUpdateNotice(const QString &moduleName) override
    {
        asked << QStringLiteral("notice:") + moduleName;
    }

    bool yes = false;
    QStringList asked;
    QList<Prompt> prompts;
};

// A check with the user it asks and every report it gives.
class Checking
{
public:
    Checking()
        : check(&manager, &user)
    {
        QObject::connect(&check, &UpdateCheck::finished, &check,
                         [this](const CheckResult &result) { results.append(result); });
    }

    // Runs one check to its report.
    CheckResult run(const CheckSettings &settings)
    {
        const qsizetype before = results.size();
        check.start(settings);
        if (!QTest::qWaitFor([&] { return results.size() > before; }, PATIENCE_MS))
            return {};
        return results.last();
    }

    QNetworkAccessManager manager;
    AnsweringUser user;
    UpdateCheck check;
    QList<CheckResult> results;
};

class TestUpdateCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();

    void appcastAnswers_data();
    void appcastAnswers();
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
    void abandonedAhead();
    void bounded_data();
    void bounded();
};

void TestUpdateCheck::initTestCase()
{
    QVERIFY(TestHttpServer::trustCertificate(QStringLiteral(TOLVAR_TEST_DATA "/tls/loopback.crt")));
}

void TestUpdateCheck::appcastAnswers_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("customAppcast");
    QTest::addColumn<QStringList>("fields");
    QTest::addColumn<bool>("read");
    QTest::addColumn<bool>("updateAvailable");

    // What the earlier check of the same checker stored, from valid.json.
    const QStringList kept = {"", u"修复了启动问题<br/>Faster start"_qs,
                              "http://127.0.0.1/packages/core/core.zip", "2.4.1"};
    const QStringList empty = {"", "", "", ""};

    QTest::newRow("valid") << "200" << fixture("valid.json") << false << kept << true << true;
    QTest::newRow("platform entry missing")
        << "200" << fixture("no-platform.json") << false << empty << true << false;
    QTest::newRow("stored under winx64")
        << "200" << fixture("winx64.json") << false << empty << true << false;
    QTest::newRow("latest-version as a number")
        << "200" << fixture("version-number.json") << false
        << QStringList{"http://127.0.0.1/www/news", "the version is a number, not a text",
                       "http://127.0.0.1/packages/core/core.zip", ""}
        << true << false;
    QTest::newRow("top-level array")
        << "200" << fixture("array.json") << false << empty << true << false;
    QTest::newRow("redirected by the service")
        << "redirect" << fixture("winx64.json") << false << empty << true << false;

    QTest::newRow("HTML page with status 200")
        << "200" << fixture("page.html") << false << kept << false << false;
    QTest::newRow("truncated JSON")
        << "200" << fixture("truncated.json") << false << kept << false << false;
    QTest::newRow("empty body") << "200" << QByteArray() << false << kept << false << false;
    QTest::newRow("connection cut inside the body")
        << "cut" << fixture("winx64.json") << false << kept << false << false;
    QTest::newRow("404") << "404" << fixture("winx64.json") << false << kept << false << false;
    QTest::newRow("500") << "500" << fixture("winx64.json") << false << kept << false << false;

    // The raw answer goes to the owner; nothing is read, decided or asked.
    QTest::newRow("custom appcast")
        << "200" << fixture("winx64.json") << true << kept << false << false;
}

void TestUpdateCheck::appcastAnswers()
{
    QFETCH(QString, answer);
    QFETCH(QByteArray, body);
    QFETCH(bool, customAppcast);
    QFETCH(QStringList, fields);
    QFETCH(bool, read);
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

    const QString url = server.url(APPCAST_PATH).toString();
    CheckSettings settings = settingsFor(url, u"核心"_qs, QStringLiteral("2.0"));
    // With both notices on, whether the user is asked or told shows what was decided.
    settings.notifyOnFinish = true;
    Checking checking;

    // An earlier check fills the values, so that the row shows replaced versus kept.
    const CheckResult earlier = checking.run(settings);
    QVERIFY(earlier.appcastRead);
    QCOMPARE(checking.user.asked, QStringList{"prompt"});
    checking.user.asked.clear();

    mode = answer;
    settings.customAppcast = customAppcast;
    const CheckResult result = checking.run(settings);
    QCOMPARE(checking.results.size(), 2);

    QCOMPARE(result.customAppcast, customAppcast);
    QCOMPARE(result.body, customAppcast ? body : QByteArray());
    QCOMPARE(result.appcastRead, read);
    QCOMPARE(result.appcast.openUrl, fields.at(0));
    QCOMPARE(result.appcast.changelog, fields.at(1));
    QCOMPARE(result.appcast.downloadUrl, fields.at(2));
    QCOMPARE(result.appcast.latestVersion, fields.at(3));
    QCOMPARE(result.updateAvailable, updateAvailable);
    QCOMPARE(checking.user.asked, customAppcast     ? QStringList()
                                  : updateAvailable ? QStringList{"prompt"}
                                                    : QStringList{u"notice:核心"_qs});
    QCOMPARE(result.downloads(), false);
    if (!read && !customAppcast) {
        QCOMPARE(result.answered, false);
        QCOMPARE(result.outcome, CheckOutcome::Kind::Failed);
        QVERIFY(!result.reason.isEmpty());
    }
    // A redirect the network layer follows itself leaves the check's address as it was.
    QCOMPARE(result.url, url);
}

void TestUpdateCheck::decision_data()
{
    QTest::addColumn<QString>("service"); // a status, or "bare" for an appcast with no address
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("moduleName");
    QTest::addColumn<bool>("mandatory");
    QTest::addColumn<bool>("notifyOnUpdate");
    QTest::addColumn<bool>("notifyOnFinish");
    QTest::addColumn<bool>("downloaderEnabled");
    QTest::addColumn<QString>("openPath");
    QTest::addColumn<QString>("refused"); // a version whose package was refused
    QTest::addColumn<bool>("yes");
    // What the user was asked, and what the check concluded.
    QTest::addColumn<QStringList>("asked");
    QTest::addColumn<int>("decision");
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<QString>("opens"); // "{open}" or "{package}"
    QTest::addColumn<bool>("quits");
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("problem");

    using D = CheckResult::Decision;
    using K = CheckOutcome::Kind;
    using P = CheckResult::Problem;
    const QStringList prompt{"prompt"};
    const QString name = u"核心"_qs;
    QTest::newRow("Yes downloads") << "200"
                                   << "2.5-rc1" << name << false << true << false << true << ""
                                   << "" << true << prompt << int(D::Ask) << true << "" << false
                                   << true << int(K::Pending) << int(P::None);
    QTest::newRow("Yes with open-url opens it")
        << "200"
        << "2.5-rc1" << name << false << true << false << true << "/www/news"
        << "" << true << prompt << int(D::Ask) << false << "{open}" << false << true
        << int(K::Skipped) << int(P::None);
    QTest::newRow("Yes with the downloader off opens the package address")
        << "200"
        << "2.5-rc1" << name << false << true << false << false << ""
        << "" << true << prompt << int(D::Ask) << false << "{package}" << false << true
        << int(K::Skipped) << int(P::None);
    QTest::newRow("No") << "200"
                        << "2.5-rc1" << name << false << true << false << true << ""
                        << "" << false << prompt << int(D::Ask) << false << "" << false << true
                        << int(K::Declined) << int(P::None);
    QTest::newRow("No on a mandatory update quits")
        << "200"
        << "2.5-rc1" << name << true << true << false << true << ""
        << "" << false << prompt << int(D::Ask) << false << "" << true << true << int(K::Declined)
        << int(P::None);
    QTest::newRow("both notices off: nothing asked")
        << "200"
        << "2.5-rc1" << name << false << false << false << true << ""
        << "" << true << QStringList() << int(D::Nothing) << false << "" << false << true
        << int(K::Skipped) << int(P::None);
    QTest::newRow("Force with a capital F is an ordinary name")
        << "200"
        << "2.5-rc1"
        << "Force" << false << true << false << true << ""
        << "" << false << prompt << int(D::Ask) << false << "" << false << true << int(K::Declined)
        << int(P::None);
    QTest::newRow("newer, but no address to download from: nothing asked")
        << "bare"
        << "2.5" << name << false << true << false << true << ""
        << "" << true << QStringList() << int(D::Nothing) << false << "" << false << false
        << int(K::Failed) << int(P::NoDownloadAddress);
    QTest::newRow("not newer, notice on")
        << "200"
        << "2.0" << name << false << true << true << true << ""
        << "" << true << QStringList{u"notice:核心"_qs} << int(D::Nothing) << false << "" << false
        << true << int(K::UpToDate) << int(P::None);
    QTest::newRow("refused package, notice on")
        << "200"
        << "2.5" << name << false << true << true << true << ""
        << "2.5" << true << QStringList{u"notice:核心"_qs} << int(D::Nothing) << false << ""
        << false << true << int(K::Skipped) << int(P::RefusedPackage);
    QTest::newRow("version the ledger cannot take")
        << "200"
        << "2,5" << name << false << true << false << true << ""
        << "" << true << QStringList() << int(D::Nothing) << false << "" << false << true
        << int(K::Skipped) << int(P::InvalidVersion);

    // The module's folder is missing: its package is fetched without a question, whatever the
    // versions say, but never without an address or for a refused package.
    // The download settles the outcome when it ends.
    QTest::newRow("forced, not newer")
        << "200"
        << "2.0"
        << "force" << false << true << true << true << ""
        << "" << false << QStringList() << int(D::ForceDownload) << true << "" << false << true
        << int(K::UpToDate) << int(P::None);
    QTest::newRow("forced, failed request, nothing read before")
        << "404"
        << "2.0"
        << "force" << false << true << true << true << ""
        << "" << false << QStringList() << int(D::Nothing) << false << "" << false << false
        << int(K::Failed) << int(P::NoAnswer);
    QTest::newRow("forced, answer naming no package")
        << "bare"
        << "2.0"
        << "force" << false << true << true << true << ""
        << "" << false << QStringList() << int(D::Nothing) << false << "" << false << false
        << int(K::Failed) << int(P::NoDownloadAddress);
    QTest::newRow("forced, refused package")
        << "200"
        << "2.5"
        << "force" << false << true << true << true << ""
        << "2.5" << false << QStringList() << int(D::Nothing) << false << "" << false << true
        << int(K::Skipped) << int(P::RefusedPackage);
}

void TestUpdateCheck::decision()
{
    QFETCH(QString, service);
    QFETCH(QString, latest);
    QFETCH(QString, moduleName);
    QFETCH(bool, mandatory);
    QFETCH(bool, notifyOnUpdate);
    QFETCH(bool, notifyOnFinish);
    QFETCH(bool, downloaderEnabled);
    QFETCH(QString, openPath);
    QFETCH(QString, refused);
    QFETCH(bool, yes);
    QFETCH(QStringList, asked);
    QFETCH(int, decision);
    QFETCH(bool, downloads);
    QFETCH(QString, opens);
    QFETCH(bool, quits);
    QFETCH(bool, answered);
    QFETCH(int, outcome);
    QFETCH(int, problem);

    TestHttpServer server;
    QVERIFY(server.listen());
    const QString packageUrl = server.url(QStringLiteral("/packages/core.zip")).toString();
    const QString openUrl = openPath.isEmpty() ? QString() : server.url(openPath).toString();
    const QString changelog = u"修复了启动问题"_qs;
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        if (service == QLatin1String("bare")) {
            TestHttpServer::respond(socket, 200, appcastFor({{"latest-version", latest}}));
            return;
        }
        TestHttpServer::respond(socket, service.toInt(),
                                appcastFor({{"latest-version", latest},
                                            {"download-url", packageUrl},
                                            {"open-url", openUrl},
                                            {"changelog", changelog}}));
    });

    CheckSettings settings =
        settingsFor(server.url(APPCAST_PATH).toString(), moduleName, QStringLiteral("2.0"));
    settings.mandatoryUpdate = mandatory;
    settings.notifyOnUpdate = notifyOnUpdate;
    settings.notifyOnFinish = notifyOnFinish;
    settings.downloaderEnabled = downloaderEnabled;
    settings.refusedVersion = refused;
    settings.refusedSha256 = refused.isEmpty() ? QByteArray() : QByteArray(32, 'r');
    Checking checking;
    checking.user.yes = yes;
    const CheckResult result = checking.run(settings);
    QCOMPARE(checking.results.size(), 1);

    QCOMPARE(checking.user.asked, asked);
    if (!checking.user.prompts.isEmpty()) {
        const AnsweringUser::Prompt &seen = checking.user.prompts.first();
        QCOMPARE(seen.moduleName, moduleName);
        QCOMPARE(seen.latestVersion, latest);
        QCOMPARE(seen.changelog, changelog);
        QCOMPARE(seen.mandatory, mandatory);
    }
    QCOMPARE(int(result.decision), decision);
    QCOMPARE(result.accepted, decision == int(CheckResult::Decision::Ask) && yes);
    QCOMPARE(result.downloads(), downloads);
    QCOMPARE(result.opensAddress(), !opens.isEmpty());
    if (opens == QLatin1String("{open}"))
        QCOMPARE(result.addressOpenedOnYes, openUrl);
    else if (opens == QLatin1String("{package}"))
        QCOMPARE(result.addressOpenedOnYes, packageUrl);
    QCOMPARE(result.quits(), quits);
    QCOMPARE(result.answered, answered);
    QCOMPARE(result.forced, moduleName == QLatin1String("force"));
    // A forced download cannot be walked away from.
    QCOMPARE(result.mandatory,
             mandatory || result.decision == CheckResult::Decision::ForceDownload);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(int(result.problem), problem);
    if (result.outcome != CheckOutcome::Kind::Pending &&
        result.outcome != CheckOutcome::Kind::UpToDate &&
        result.outcome != CheckOutcome::Kind::Declined)
        QVERIFY(!result.reason.isEmpty());
    QVERIFY(!result.delta);
}

void TestUpdateCheck::offerThisBuildCannotTake_data()
{
    addOfferColumns();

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
// could verify, a web page. Anything else is no update, decided before the prompt, with the
// reason, and nothing to download or open.
void TestUpdateCheck::offerThisBuildCannotTake()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    const OfferRow row = OfferRow::serve(server, APPCAST_PATH);

    CheckSettings settings =
        settingsFor(server.url(APPCAST_PATH).toString(), "core", QStringLiteral("2.0"));
    settings.downloaderEnabled = row.downloaderEnabled;
    settings.deltaAllowed = true;
    settings.packageModuleKey = QStringLiteral("core");
    settings.packagePublicKey = row.signedBuild ? QByteArray(32, 'k').toBase64() : QByteArray();
    Checking checking;
    // Yes shows what an offer would lead to.
    checking.user.yes = true;
    const CheckResult result = checking.run(settings);

    QCOMPARE(checking.user.asked, row.offered ? QStringList{"prompt"} : QStringList());
    QCOMPARE(result.updateAvailable, row.offered);
    QCOMPARE(server.requests().size(), 1);
    if (row.offered) {
        QCOMPARE(result.problem, CheckResult::Problem::None);
        QVERIFY(result.downloads() || result.opensAddress());
        // The delta is fetched first, from exactly the installed version.
        if (!row.deltaSignature.isEmpty()) {
            QVERIFY(result.delta);
            QCOMPARE(result.delta->downloadUrl, row.deltaUrl);
        }
    } else {
        QCOMPARE(result.problem, CheckResult::Problem::OfferRefused);
        QCOMPARE(result.detail, row.reason);
        QCOMPARE(result.outcome, CheckOutcome::Kind::Skipped);
        QVERIFY2(result.reason.contains("2.1") && result.reason.contains(row.reason),
                 qPrintable(result.reason));
        QVERIFY(!result.downloads() && !result.opensAddress());
    }
}

void TestUpdateCheck::userAgent_data()
{
    QTest::addColumn<QString>("agent");

    QTest::newRow("the caller's") << u"Tolvar/1.0.7 (Windows; 拓瓦)"_qs;
    QTest::newRow("empty: no header of its own") << "";
}

void TestUpdateCheck::userAgent()
{
    QFETCH(QString, agent);

    TestHttpServer server;
    QVERIFY(server.listen());
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, "{}");
    });

    // Without a header of its own a request carries whatever the network layer adds by
    // itself; a plain request to the same server shows what that is.
    QNetworkAccessManager plain;
    QNetworkReply *baselineReply = plain.get(QNetworkRequest(server.url(APPCAST_PATH)));
    QSignalSpy baselineDone(baselineReply, &QNetworkReply::finished);
    QVERIFY(baselineDone.wait(PATIENCE_MS));
    baselineReply->deleteLater();
    const TestHttpServer::Request baseline = server.requests().last();

    CheckSettings settings =
        settingsFor(server.url(APPCAST_PATH).toString(), "fonts", QStringLiteral("1.0"));
    settings.userAgentString = agent;
    Checking checking;
    QVERIFY(checking.run(settings).appcastRead);

    const TestHttpServer::Request request = server.requests().last();
    if (agent.isEmpty()) {
        QCOMPARE(request.hasHeader("user-agent"), baseline.hasHeader("user-agent"));
        QCOMPARE(request.header("user-agent"), baseline.header("user-agent"));
    } else {
        QCOMPARE(request.header("user-agent"), agent.toUtf8());
    }
}

void TestUpdateCheck::unanswered_data()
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

void TestUpdateCheck::unanswered()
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

    QString url = server.url(APPCAST_PATH).toString();
    if (service == QLatin1String("closed")) {
        TestHttpServer closed;
        QVERIFY(closed.listen());
        url = closed.url(APPCAST_PATH).toString();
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
        url = secure.url(APPCAST_PATH).toString();
    }

    Checking checking;
    const CheckResult result = checking.run(settingsFor(url, u"声音"_qs, "1.0"));
    QCOMPARE(checking.results.size(), 1);

    QCOMPARE(result.appcastRead, false);
    QCOMPARE(result.answered, false);
    QCOMPARE(result.updateAvailable, false);
    QCOMPARE(result.decision, CheckResult::Decision::Nothing);
    QCOMPARE(result.outcome, CheckOutcome::Kind::Failed);
    QVERIFY(!result.reason.isEmpty());
    const int requests = server.requestCount(APPCAST_PATH);
    QVERIFY2(requests >= fewestRequests && requests <= mostRequests,
             qPrintable(QString::number(requests)));
    // The secure service was reached, so the check failed at the redirect, not at TLS.
    if (service == QLatin1String("downgrade"))
        QCOMPARE(secure.requestCount(APPCAST_PATH), 1);
}

void TestUpdateCheck::checkSentAhead_data()
{
    QTest::addColumn<bool>("answerBeforeTurn");
    QTest::addColumn<int>("status");

    QTest::newRow("answered before the turn") << true << 200;
    QTest::newRow("answered after the turn") << false << 200;
    QTest::newRow("failed before the turn") << true << 500;
}

// A request sent ahead is answered once, at the check's turn, decided with the settings of
// the turn, and reported after start() has returned, as an answer to a request sent then
// would be.
void TestUpdateCheck::checkSentAhead()
{
    QFETCH(bool, answerBeforeTurn);
    QFETCH(int, status);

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

    CheckSettings settings =
        settingsFor(server.url(APPCAST_PATH).toString(), u"核心"_qs, QStringLiteral("1.0"));
    Checking checking;

    checking.check.sendAhead(settings);
    checking.check.sendAhead(settings); // outstanding already: nothing more is sent
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting.size()), 1, PATIENCE_MS);
    if (answerBeforeTurn) {
        answer(0);
        QTRY_VERIFY_WITH_TIMEOUT(!waiting.first(), PATIENCE_MS);
        QTest::qWait(200);
        QCOMPARE(checking.results.size(), 0);
    }

    // The service's 2.0 is newer than the version at the time of sending, not than the one at
    // the check's turn: nothing to ask.
    settings.moduleVersion = QStringLiteral("2.0");
    checking.check.start(settings);
    QCOMPARE(checking.results.size(), 0);
    if (!answerBeforeTurn)
        answer(0);
    QTRY_COMPARE_WITH_TIMEOUT(checking.results.size(), 1, PATIENCE_MS);
    QCOMPARE(checking.results.first().appcastRead, status == 200);
    QCOMPARE(checking.results.first().updateAvailable, false);
    QCOMPARE(checking.user.asked, QStringList());
    QCOMPARE(server.requestCount(APPCAST_PATH), 1);

    // The answer is used once: the next check asks again.
    checking.check.start(settings);
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting.size()), 2, PATIENCE_MS);
    answer(1);
    QTRY_COMPARE_WITH_TIMEOUT(checking.results.size(), 2, PATIENCE_MS);
    QCOMPARE(checking.results.last().appcastRead, status == 200);
}

// A request sent ahead and dropped before its turn reports nothing, answered or not; the next
// check sends a request of its own.
void TestUpdateCheck::abandonedAhead()
{
    TestHttpServer server;
    QVERIFY(server.listen());
    QList<QPointer<QTcpSocket>> waiting;
    server.route(APPCAST_PATH, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        waiting.append(socket);
    });
    const CheckSettings settings =
        settingsFor(server.url(APPCAST_PATH).toString(), u"核心"_qs, QStringLiteral("1.0"));
    Checking checking;

    checking.check.sendAhead(settings);
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting.size()), 1, PATIENCE_MS);
    checking.check.abandon();
    if (waiting.first())
        TestHttpServer::respond(waiting.first(), 200, appcastFor({{"latest-version", "2.0"}}));
    QTest::qWait(200);
    QCOMPARE(checking.results.size(), 0);

    checking.check.start(settings);
    QTRY_COMPARE_WITH_TIMEOUT(int(waiting.size()), 2, PATIENCE_MS);
    TestHttpServer::respond(waiting.at(1), 200, appcastFor({{"latest-version", "1.0"}}));
    QTRY_COMPARE_WITH_TIMEOUT(checking.results.size(), 1, PATIENCE_MS);
    QCOMPARE(checking.results.first().appcast.latestVersion, QStringLiteral("1.0"));
}

void TestUpdateCheck::bounded_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<int>("problem"); // None: the appcast is read
    QTest::addColumn<int>("deadlineMs");

    // The size rows get a deadline no wait here reaches, so that only the size can end them
    // however slow the machine is; the time rows get a short one.
    constexpr int never = 10 * PATIENCE_MS;
    using P = CheckResult::Problem;
    QTest::newRow("body without length that never ends") << "endless" << int(P::TooLarge) << never;
    QTest::newRow("declared length over the limit") << "declared" << int(P::TooLarge) << never;
    QTest::newRow("one byte now and then") << "trickle" << int(P::TimedOut) << 1500;
    QTest::newRow("redirected in time, then trickling")
        << "redirect-trickle" << int(P::TimedOut) << 1500;
    QTest::newRow("appcast exactly at the limit") << "at-limit" << int(P::None) << never;
}

// With a limit of 4 KiB and a deadline: a check ends as unanswered, once, as soon as the body
// grows past the limit or the deadline passes, however the service spreads its bytes; an
// appcast within the limit is read as always.
void TestUpdateCheck::bounded()
{
    QFETCH(QString, service);
    QFETCH(int, problem);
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

    CheckSettings settings =
        settingsFor(server.url(APPCAST_PATH + QStringLiteral("?lib=sound")).toString(), u"声音"_qs,
                    QStringLiteral("1.0"));
    settings.maxAppcastBytes = limit;
    settings.checkDeadlineMs = deadlineMs;
    Checking checking;
    const CheckResult result = checking.run(settings);
    QCOMPARE(checking.results.size(), 1);

    QCOMPARE(int(result.problem), problem);
    if (result.problem == CheckResult::Problem::None) {
        QVERIFY(result.appcastRead);
        QCOMPARE(result.appcast.latestVersion, QString("0.1"));
        return;
    }
    QCOMPARE(result.appcastRead, false);
    QCOMPARE(result.reason, result.problem == CheckResult::Problem::TooLarge
                                ? QStringLiteral("appcast larger than 4096 bytes")
                                : QStringLiteral("no answer within %1 ms").arg(deadlineMs));
    // The deadline, not the default one of 30 s, ended the trickle: counted in the service's own
    // ticks, which a busy machine delays together with the deadline, rather than in wall time.
    QVERIFY2(trickled < 30, qPrintable(QString::number(trickled)));
    // Stopped at the limit: what was sent beyond it sits in the system's socket buffers.
    QVERIFY2(bytesSent < 8 * 1024 * 1024, qPrintable(QString::number(bytesSent)));
    QTest::qWait(500);
    QCOMPARE(checking.results.size(), 1);
}

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_updatecheck.moc"
