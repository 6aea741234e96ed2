// The package transfer without a window, against real servers on 127.0.0.1: the name a package
// is saved under (the owner's, the server's, the next free one), the redirects it follows, the
// logins it asks its owner for, and what its one report says.
#include "packagetransfer.h"
#include "patience.h"
#include "testhttpserver.h"
#include "transferquestions.h"
#include "wholefile.h"

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

const QString packageName = QStringLiteral("pkg.zip");
const QByteArray package = TestHttpServer::patternBytes(0, 300 * 1024);

QStringList partialFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Dirs);
}

// Where the report in `arguments` (one finished() caught by a QSignalSpy) saved the package.
QString savedPath(const QList<QVariant> &arguments)
{
    return arguments.at(0).value<TransferResult>().filePath;
}

QString savedPath(const QSignalSpy &reports)
{
    return savedPath(reports.first());
}

// Serves the package at /named, with `disposition` as its Content-Disposition when not empty.
void routeNamedPackage(TestHttpServer &server, const QByteArray &disposition)
{
    server.route("/named", [disposition](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::Headers headers;
        if (!disposition.isEmpty())
            headers.append({"Content-Disposition", disposition});
        TestHttpServer::respond(socket, 200, package, headers);
    });
}

// Answers the transfer's questions the way a user would, from a list, without a window. A step
// may first let the event loop run (the transfer may end meanwhile), as a dialog would.
class ListedAnswers : public TransferQuestions
{
public:
    struct Answer
    {
        QString user;
        QString password;
        std::function<void()> before = {};
    };

    QList<Answer> answers;
    // What the authenticator held when each question came.
    QStringList offered;

    void askServerLogin(const QUrl &, QAuthenticator *authenticator) override
    {
        offered.append(authenticator->user() + QLatin1Char(':') + authenticator->password());
        if (answers.isEmpty())
            return;
        const Answer answer = answers.takeFirst();
        if (answer.before)
            answer.before();
        authenticator->setUser(answer.user);
        authenticator->setPassword(answer.password);
    }
    void askProxyLogin(const QNetworkProxy &, QAuthenticator *) override {}
};

} // namespace

class TestPackageTransfer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void contentDisposition_data();
    void contentDisposition();
    void namesInTheWay_data();
    void namesInTheWay();
    void redirects_data();
    void redirects();
    void logins_data();
    void logins();
    void report_data();
    void report();

private:
    QString startPackage(PackageTransfer &transfer, const QUrl &url);

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TestHttpServer> server;
    std::unique_ptr<TestHttpServer> secureServer;
};

void TestPackageTransfer::initTestCase()
{
    QVERIFY(TestHttpServer::trustCertificate(TOLVAR_TEST_DATA "/tls/loopback.crt"));
}

void TestPackageTransfer::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());

    server = std::make_unique<TestHttpServer>();
    QVERIFY(server->listen());
    secureServer = std::make_unique<TestHttpServer>();
    QVERIFY(secureServer->listenTls(TOLVAR_TEST_DATA "/tls/loopback.crt",
                                    TOLVAR_TEST_DATA "/tls/loopback.key"));
    for (TestHttpServer *s : {server.get(), secureServer.get()}) {
        s->route("/package", [](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::respond(socket, 200, package);
        });
    }
}

void TestPackageTransfer::cleanup()
{
    secureServer.reset();
    server.reset();
    folder.reset();
}

QString TestPackageTransfer::startPackage(PackageTransfer &transfer, const QUrl &url)
{
    transfer.setDownloadFolder(folder->path());
    TransferRequest request;
    request.url = url;
    request.fileName = packageName;
    transfer.start(request);
    return QDir(folder->path()).filePath(packageName);
}

void TestPackageTransfer::contentDisposition_data()
{
    QTest::addColumn<QString>("ownerName");
    QTest::addColumn<QByteArray>("disposition"); // empty: no header at all
    QTest::addColumn<QString>("savedAs");

    QTest::newRow("no header") << "pkg.zip" << QByteArray() << "pkg.zip";
    QTest::newRow("plain name") << "pkg.zip" << QByteArray("attachment; filename=core-2.zip")
                                << "core-2.zip";
    QTest::newRow("quoted name with a space")
        << "pkg.zip" << QByteArray("attachment; filename=\"pkg 2.zip\"") << "pkg 2.zip";
    QTest::newRow("spaces around the equals sign")
        << "pkg.zip" << QByteArray("attachment; filename = \"ui.zip\"; size=10") << "ui.zip";
    QTest::newRow("percent-encoded UTF-8")
        << "pkg.zip" << QByteArray("attachment; filename=\"%E6%9B%B4%E6%96%B0.zip\"")
        << QString::fromUtf8("更新.zip");
    QTest::newRow("path climbing out")
        << "pkg.zip" << QByteArray("attachment; filename=\"../../x.zip\"") << "x.zip";
    QTest::newRow("backslash path")
        << "pkg.zip" << QByteArray("attachment; filename=\"..\\..\\evil.zip\"") << "evil.zip";
    QTest::newRow("percent-encoded slash")
        << "pkg.zip" << QByteArray("attachment; filename=\"..%2F..%2Fenc.zip\"") << "enc.zip";
    QTest::newRow("empty quoted name")
        << "pkg.zip" << QByteArray("attachment; filename=\"\"") << "pkg.zip";
    QTest::newRow("dot-dot") << "pkg.zip" << QByteArray("attachment; filename=\"..\"") << "pkg.zip";
    QTest::newRow("folder only") << "pkg.zip" << QByteArray("attachment; filename=\"dir/\"")
                                 << "pkg.zip";
    QTest::newRow("name cut at a zero byte")
        << "pkg.zip" << QByteArray("attachment; filename=\"fonts.zip%00.exe\"") << "fonts.zip";
    QTest::newRow("no filename parameter") << "pkg.zip" << QByteArray("attachment") << "pkg.zip";
    QTest::newRow("empty owner name, no header") << "" << QByteArray() << "Update.bin";
    QTest::newRow("owner name with a backslash path")
        << "..\\..\\owner.zip" << QByteArray() << "owner.zip";
    // Names Windows cannot write are cleaned as a browser saves them, keeping their kind.
    QTest::newRow("owner name from an address with a query")
        << "get?name=ui.zip" << QByteArray() << "get_name=ui.zip";
    QTest::newRow("owner name with a trailing dot") << "ui.zip." << QByteArray() << "ui.zip";
    QTest::newRow("server name with reserved characters")
        << "pkg.zip" << QByteArray("attachment; filename=\"a*b<c>|d.zip\"") << "a_b_c__d.zip";
    QTest::newRow("server name with a control character")
        << "pkg.zip" << QByteArray("attachment; filename=\"u%09i.zip\"") << "u_i.zip";
    QTest::newRow("server name with trailing spaces and dots")
        << "pkg.zip" << QByteArray("attachment; filename=\"ui.zip . \"") << "ui.zip";
}

void TestPackageTransfer::contentDisposition()
{
    QFETCH(QString, ownerName);
    QFETCH(QByteArray, disposition);
    QFETCH(QString, savedAs);

    routeNamedPackage(*server, disposition);

    // The download folder sits two levels down, so a name that climbed out would land in the
    // levels above, which are watched too.
    const QString downloads = folder->filePath("a/b");
    PackageTransfer transfer;
    transfer.setDownloadFolder(downloads);
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    TransferRequest request;
    request.url = server->url("/named");
    request.fileName = ownerName;
    transfer.start(request);

    QVERIFY(reports.wait(PATIENCE_MS));
    const QString expectedPath = QDir(downloads).filePath(savedAs);
    QCOMPARE(savedPath(reports), expectedPath);
    QVERIFY(readWholeBytes(expectedPath) == package);
    QCOMPARE(QDir(downloads).entryList(QDir::Files), QStringList{savedAs});
    QCOMPARE(QDir(folder->path()).entryList(QDir::Files), QStringList());
    QCOMPARE(QDir(folder->filePath("a")).entryList(QDir::Files), QStringList());
}

using Planted = QHash<QString, QByteArray>; // file name -> content; "dir/" for a folder

void TestPackageTransfer::namesInTheWay_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<QString>("earlier"); // how an earlier package of the loader's is left
    QTest::addColumn<QString>("savedAs");
    QTest::addColumn<QStringList>("cleared"); // planted files the transfer removes

    QTest::newRow("user's file under the address's name")
        << Planted{{"pkg.zip", "thesis"}} << QByteArray() << ""
        << "pkg (1).zip" << QStringList();
    // This used to block the rename on every start: the old file was only looked for under
    // the address's name, before the server named the package.
    QTest::newRow("user's file under the server's name")
        << Planted{{"other.zip", "thesis"}} << QByteArray("attachment; filename=\"other.zip\"")
        << ""
        << "other (1).zip" << QStringList();
    QTest::newRow("numbered names taken as well")
        << Planted{{"pkg.zip", "a"}, {"pkg (1).zip", "b"}} << QByteArray() << ""
        << "pkg (2).zip" << QStringList();
    QTest::newRow("folder under the name") << Planted{{"pkg.zip/", ""}} << QByteArray() << ""
                                           << "pkg (1).zip" << QStringList();
    // A browser's unfinished download, or bytes planted in front of a package: never
    // continued, never touched.
    QTest::newRow("someone else's partial file")
        << Planted{{"pkg.zip.part", "PLANTED"}} << QByteArray() << ""
        << "pkg.zip" << QStringList();
    QTest::newRow("partial file without the loader's record beside a recorded one")
        << Planted{{"pkg.zip.part", "PLANTED"}, {"pkg (1).zip.part", "ALSO"}} << QByteArray() << ""
        << "pkg.zip" << QStringList();
    QTest::newRow("the loader's own earlier package is replaced")
        << Planted{} << QByteArray() << "kept"
        << "pkg.zip" << QStringList();
    QTest::newRow("an earlier package the user has changed since is not")
        << Planted{} << QByteArray() << "changed"
        << "pkg (1).zip" << QStringList();
    // Temporary files of the loader's own records that a kill left half saved (the record's
    // name, a dot, six characters) are cleared when the record is written again; names that
    // only look alike are not.
    QTest::newRow("what killed saves of the records left")
        << Planted{{"pkg.zip.part.tolvar-resume.Ab12Cd", "{\"addr"},
                   {".tolvar-saved.Xy34Zw", "[{\"na"},
                   {"pkg.zip.part.tolvar-resume.Ab12CdE", "seven"},
                   {"notes.txt.Ab12Cd", "mine"},
                   {".tolvar-saved.Folder/", ""}}
        << QByteArray() << ""
        << "pkg.zip" << QStringList{"pkg.zip.part.tolvar-resume.Ab12Cd", ".tolvar-saved.Xy34Zw"};
    // Every name the package could take is someone else's: nothing is saved, and the log names
    // the file that could not be.
    Planted everyName;
    for (int n = 0; n <= 99; ++n)
        everyName.insert(n == 0 ? QString("pkg.zip") : QString("pkg (%1).zip").arg(n), "mine");
    QTest::newRow("every name taken") << everyName << QByteArray() << ""
                                      << "" << QStringList();
}

// The loader never deletes or overwrites a file it did not make, and nothing under the final
// name blocks the package: it takes the next free name, as a browser does.
void TestPackageTransfer::namesInTheWay()
{
    QFETCH(Planted, planted);
    QFETCH(QByteArray, disposition);
    QFETCH(QString, earlier);
    QFETCH(QString, savedAs);
    QFETCH(QStringList, cleared);

    routeNamedPackage(*server, disposition);
    const QDir dir(folder->path());
    QVERIFY(dir.mkpath("."));

    PackageTransfer transfer;
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    if (!earlier.isEmpty()) {
        startPackage(transfer, server->url("/package"));
        QVERIFY(reports.wait(PATIENCE_MS));
        QCOMPARE(savedPath(reports.takeFirst()), dir.filePath(packageName));
        if (earlier == "changed") {
            QFile file(dir.filePath(packageName));
            QVERIFY(file.open(QIODevice::Append));
            file.write("the user's own addition");
            file.close();
            planted.insert(packageName, package + "the user's own addition");
        }
    }
    for (auto it = planted.cbegin(); it != planted.cend(); ++it) {
        if (it.key().endsWith('/')) {
            QVERIFY(dir.mkpath(it.key()));
        } else if (!QFile::exists(dir.filePath(it.key()))) {
            QFile file(dir.filePath(it.key()));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(it.value());
        }
    }

    if (savedAs.isEmpty()) {
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("cannot save as \"" +
                               QRegularExpression::escape(dir.filePath(packageName)) + "\"$"));
    }
    startPackage(transfer, server->url("/named"));
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.count(), 1);
    QCOMPARE(savedPath(reports), savedAs.isEmpty() ? QString() : dir.filePath(savedAs));
    // Every byte of the saved file came from this transfer.
    if (!savedAs.isEmpty())
        QVERIFY(readWholeBytes(dir.filePath(savedAs)) == package);
    for (const QString &name : cleared) {
        QVERIFY2(!QFileInfo::exists(dir.filePath(name)), qPrintable(name));
        planted.remove(name);
    }
    for (auto it = planted.cbegin(); it != planted.cend(); ++it) {
        if (it.key().endsWith('/'))
            QVERIFY(QFileInfo(dir.filePath(it.key())).isDir());
        else
            QVERIFY2(readWholeBytes(dir.filePath(it.key())) == it.value(), qPrintable(it.key()));
    }
    QStringList expected = planted.keys();
    for (QString &name : expected) {
        if (name.endsWith('/'))
            name.chop(1);
    }
    if (!savedAs.isEmpty())
        expected << savedAs << ".tolvar-saved";
    expected.removeDuplicates();
    expected.sort();
    QStringList entries = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (savedAs.isEmpty())
        entries.removeAll(".tolvar-saved"); // the loader's list of its packages, empty or not
    QCOMPARE(entries, expected);
}

void TestPackageTransfer::redirects_data()
{
    QTest::addColumn<bool>("secureStart");
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("saved");

    QTest::newRow("http to http, relative target") << false << "/to-relative" << true;
    QTest::newRow("https to https") << true << "/to-secure" << true;
    QTest::newRow("http to https") << false << "/to-secure" << true;
    QTest::newRow("https to http refused") << true << "/to-plain" << false;
    QTest::newRow("endless loop ends") << false << "/loop" << false;
}

void TestPackageTransfer::redirects()
{
    QFETCH(bool, secureStart);
    QFETCH(QString, route);
    QFETCH(bool, saved);
    // Without a TLS server, a row through https would fail at the handshake, and the refused one
    // would pass for that wrong reason.
    if (secureStart || route == QLatin1String("/to-secure")) {
        if (const QString missing = TestHttpServer::tlsServerMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
    }

    const QByteArray secureTarget = secureServer->url("/package").toEncoded();
    const QByteArray plainTarget = server->url("/package").toEncoded();
    for (TestHttpServer *s : {server.get(), secureServer.get()}) {
        s->route("/to-relative", [](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::redirect(socket, 302, "../package");
        });
        s->route("/to-secure", [=](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::redirect(socket, 301, secureTarget);
        });
        s->route("/to-plain", [=](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::redirect(socket, 307, plainTarget);
        });
        s->route("/loop", [](const TestHttpServer::Request &, QTcpSocket *socket) {
            TestHttpServer::redirect(socket, 302, "/loop");
        });
    }

    PackageTransfer transfer;
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    const QUrl start = (secureStart ? secureServer.get() : server.get())->url(route);
    const QString finalPath = startPackage(transfer, start);

    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(savedPath(reports), saved ? finalPath : QString());
    QCOMPARE(QFile::exists(finalPath), saved);
    QCOMPARE(partialFiles(folder->path()), QStringList());
    if (secureStart && !saved)
        QCOMPARE(server->requestCount("/package"), 0); // nothing was fetched in the clear
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(reports.count(), 1);
}

void TestPackageTransfer::logins_data()
{
    QTest::addColumn<QString>("userInfo");  // in the download address
    QTest::addColumn<QStringList>("typed"); // "user:password" per question; "!" lets it time out
    QTest::addColumn<QStringList>("offered");
    QTest::addColumn<bool>("saved");

    QTest::newRow("credentials in the address")
        << "tolvar:s3cret" << QStringList() << QStringList() << true;
    QTest::newRow("no answer") << "" << QStringList() << QStringList{":"} << false;
    QTest::newRow("wrong values, then right ones")
        << "" << QStringList{"tolvar:guess", "tolvar:s3cret"} << QStringList{":", "tolvar:guess"}
        << true;
    // The question stays open until the transfer has timed out and been reported; its answer
    // then goes nowhere, and the released reply is still safe to finish with.
    QTest::newRow("answered after the transfer timed out")
        << "" << QStringList{"!tolvar:s3cret"} << QStringList{":"} << false;
}

// The transfer asks its owner for what the server wants and offers what comes back, as often as
// the server refuses it; an answer that comes after the transfer ended changes nothing.
void TestPackageTransfer::logins()
{
    QFETCH(QString, userInfo);
    QFETCH(QStringList, typed);
    QFETCH(QStringList, offered);
    QFETCH(bool, saved);

    server->routeBehindLogin("/protected", "tolvar:s3cret", package);

    PackageTransfer transfer;
    DownloadLimits limits;
    limits.retryPausesMs.clear();
    limits.inactivityTimeoutMs = 500;
    transfer.setLimits(limits);
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    ListedAnswers questions;
    for (QString answer : std::as_const(typed)) {
        std::function<void()> before;
        if (answer.startsWith('!')) {
            answer.remove(0, 1);
            before = [&reports] {
                QVERIFY(QTest::qWaitFor([&] { return reports.count() == 1; }, PATIENCE_MS));
            };
        }
        questions.answers.append({answer.section(':', 0, 0), answer.section(':', 1), before});
    }
    transfer.setQuestions(&questions);

    QUrl url = server->url("/protected");
    if (!userInfo.isEmpty())
        url.setUserInfo(userInfo);
    const QString finalPath = startPackage(transfer, url);
    QVERIFY(reports.wait(PATIENCE_MS) || reports.count() == 1);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(reports.count(), 1);
    QCOMPARE(savedPath(reports), saved ? finalPath : QString());
    QCOMPARE(questions.offered, offered);
    QVERIFY(questions.answers.isEmpty());
    QCOMPARE(partialFiles(folder->path()), QStringList());
    if (saved)
        QVERIFY(readWholeBytes(finalPath) == package);
}

void TestPackageTransfer::report_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<bool>("saved");

    QTest::newRow("saved") << "/package" << false << true;
    QTest::newRow("not found") << "/missing" << false << false;
    QTest::newRow("stopped") << "/held" << true << false;
}

// One report per start, whatever ends it, carrying what the owner said the package is.
void TestPackageTransfer::report()
{
    QFETCH(QString, route);
    QFETCH(bool, stop);
    QFETCH(bool, saved);

    server->route("/held", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        socket->write(TestHttpServer::statusLine(200) + "Content-Length: " +
                      QByteArray::number(package.size()) + "\r\n\r\n" + package.left(1000));
    });
    PackageTransfer transfer;
    transfer.setDownloadFolder(folder->path());
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    QSignalSpy progress(&transfer, &PackageTransfer::progress);
    TransferRequest request;
    request.url = server->url(route);
    request.fileName = packageName;
    request.expectation.version = "2.0";
    request.expectation.baseVersion = "1.0";
    request.package = TransferResult::Package::Delta;
    request.fullPackageFallback = true;
    transfer.start(request);
    QVERIFY(transfer.isRunning());
    if (stop) {
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(folder->filePath(packageName + ".part")).size(),
                                  qint64(1000), PATIENCE_MS);
        transfer.stop();
        QCOMPARE(reports.count(), 1);
        transfer.stop();
    }
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 1, PATIENCE_MS);
    QVERIFY(!transfer.isRunning());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(100);
    QCOMPARE(reports.count(), 1);

    const TransferResult result = reports.first().at(0).value<TransferResult>();
    QCOMPARE(result.succeeded(), saved);
    QCOMPARE(result.stoppedByUser, stop);
    QCOMPARE(result.failureReason.isEmpty(), saved);
    QCOMPARE(result.bytes, saved ? package.size() : 0);
    QCOMPARE(result.isDelta(), true);
    QCOMPARE(result.version, QString("2.0"));
    QCOMPARE(result.deltaBase, QString("1.0"));
    QCOMPARE(result.fullPackageFallback, true);
    QCOMPARE(transfer.result().filePath, result.filePath);
    if (saved)
        QCOMPARE(progress.last().at(0).toLongLong(), package.size());
    QCOMPARE(partialFiles(folder->path()), QStringList());
}

QTEST_GUILESS_MAIN(TestPackageTransfer)
#include "tst_packagetransfer.moc"
