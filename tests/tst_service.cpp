// The bundled update service as the loader and a hostile client meet it: a real
// tolvar-service process on a free loopback port, serving a copy of the build's sample
// modules plus a few traps, asked over real HTTP.
#include "filetree.h"
#include "patience.h"
#include "serverprogram.h"
#include "testhttpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

// Starts one service process for the whole run and puts requests to it in three ways. fetch() goes
// through Qt's network classes for well-formed requests, exchange() writes raw bytes for those Qt
// would not send, and ranges() calls curl. initTestCase() must come first: it fills the published
// folder, starts the service and learns its port, which the other tests then use. The service's
// output is gathered in `logLines` as it arrives, for the log test to read. Since the process is
// shared, a request that brought it down would also fail the tests after it.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces what the file held. The folder must already exist, and a short write counts as failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// The keys are plain C strings, so qstrcmp() compares their text; == would compare addresses.
QString sampleVersion(const char *key)
{
    return QString::fromUtf8(qstrcmp(key, "loader") == 0 ? TOLVAR_SAMPLE_LOADER_VERSION
                                                         : TOLVAR_SAMPLE_VERSION);
}

QString corePackage()
{
    return QStringLiteral("core-%1.zip").arg(sampleVersion("core"));
}

// The file name the loader takes from a Content-Disposition header: "%" escapes decoded,
// read as UTF-8, the first filename= value, its last path component.
QString loaderFileName(const QByteArray &header)
{
    // Decoding comes before the search for the name, so an escaped semicolon or quote ends the
    // name just as a plain one does. The header for "名字 1.0;x.zip" would give "名字 1.0" even with
    // the semicolon sent as %3B.
    QByteArray decoded = QByteArray::fromPercentEncoding(header);
    const qsizetype zero = decoded.indexOf('\0');
    // An escaped zero byte becomes a real one above, and whatever follows it is dropped.
    if (zero >= 0)
        decoded.truncate(zero);
    // Only white space may stand between "filename" and the equals sign, so the extended form
    // "filename*=" does not match.
    static const QRegularExpression pattern(QStringLiteral("filename\\s*=\\s*\"?([^\";]+)\"?"));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(decoded));
    return match.hasMatch() ? QFileInfo(match.captured(1).trimmed()).fileName() : QString();
}

// Starts tolvar-service on a free loopback port serving `root`; the port its first line names,
// 0 when it did not start (`problem` then says what it wrote).
quint16 startService(QProcess &process, const QString &root, QString *problem)
{
    process.start(QStringLiteral(TOLVAR_SERVICE_EXE), {"--root", root, "--port", "0"});
    if (!process.waitForStarted(PATIENCE_MS))
        return 0;
    while (!process.canReadLine()) {
        if (!process.waitForReadyRead(PATIENCE_MS)) {
            *problem = QString::fromUtf8(process.readAllStandardError());
            return 0;
        }
    }
    const QString first = QString::fromUtf8(process.readLine()).trimmed();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^listening on http://127\\.0\\.0\\.1:(\\d+)/ serving "))
            .match(first);
    *problem = first;
    return match.hasMatch() ? quint16(match.captured(1).toUInt()) : 0;
}

// Sends `request` on a connection of its own and returns all that comes back until the service
// closes it; nothing when `hangUp` asks to close straight after sending.
QByteArray exchangeWith(quint16 port, const QByteArray &request, bool hangUp)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(PATIENCE_MS))
        return {};
    socket.write(request);
    socket.waitForBytesWritten(PATIENCE_MS);
    if (hangUp) {
        socket.abort();
        return {};
    }
    QByteArray received;
    while (socket.state() == QAbstractSocket::ConnectedState &&
           socket.waitForReadyRead(PATIENCE_MS))
        received += socket.readAll();
    return received + socket.readAll();
}

#ifdef Q_OS_LINUX
// The processor time process `pid` has used so far, in clock ticks.
qint64 processorTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // After the command name, which may hold anything: state is the first field, user and
    // system time the 12th and 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}
#endif

} // namespace

class TestService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void appcasts_data();
    void appcasts();
    void downloads_data();
    void downloads();
    void ranges_data();
    void ranges();
    void refusals_data();
    void refusals();
    void oddRequests_data();
    void oddRequests();
    void logsEveryAnswer();
    void startRefusals_data();
    void startRefusals();
    void waitsAtItsOpenFileLimit();

private:
    // A request without an answer in time gives status 0 and null `headers`. Tests therefore
    // compare the status first: a failed comparison leaves the test function before `headers` is
    // used.
    struct Reply
    {
        int status = 0;
        QByteArray body;
        QNetworkReply *headers = nullptr; // kept until the next fetch, for its headers
    };
    // `target` starts with a slash and is already percent-encoded where it needs to be.
    Reply fetch(const QString &target, const QByteArray &verb = "GET");
    // Sends `request` byte for byte and returns all that comes back. With `hangUp` it drops the
    // connection after writing and returns nothing.
    QByteArray exchange(const QByteArray &request, bool hangUp);
    void collectLog();

    // Members are destroyed in reverse order, so the folder goes last, after the process that
    // serves from it.
    QTemporaryDir work;
    QString root;
    QProcess service;
    quint16 port = 0;
    // The service's output lines without their line ends, starting after the line that announces
    // the port.
    QStringList logLines;
    QNetworkAccessManager network;
    // Declared after `network` so that it is destroyed first. A reply still held when the manager
    // goes would be deleted by the manager and then a second time here.
    std::unique_ptr<QNetworkReply> lastReply;
};

void TestService::initTestCase()
{
    QVERIFY(work.isValid());
    root = work.filePath(QStringLiteral("published"));
    QVERIFY(FileTree::copy(QStringLiteral(TOLVAR_SAMPLES_DIR "/published"), root));
    // A package big enough to be sent in many pieces, a name that needs escaping, and traps.
    QVERIFY(writeFile(root + QStringLiteral("/packages/big-1.0.0.zip"),
                      TestHttpServer::patternBytes(0, (3 << 20) + 17)));
    QVERIFY(writeFile(root + QStringLiteral("/packages/名字 100%.zip"), "named\n"));
    QVERIFY(writeFile(root + QStringLiteral("/packages/名字 1.0;x.zip"), "cut\n"));
    QVERIFY(writeFile(root + QStringLiteral("/packages/.hidden.zip"), "hidden\n"));
    QVERIFY(writeFile(root + QStringLiteral("/appcasts/.draft.json"), "{}\n"));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/packages/folder.zip")));
    QVERIFY(writeFile(work.filePath(QStringLiteral("secret.txt")), "secret\n"));
    QVERIFY(QFile::link(work.filePath(QStringLiteral("secret.txt")),
                        root + QStringLiteral("/packages/outside.zip")));

    network.setProxy(QNetworkProxy::NoProxy);
    QString problem;
    port = startService(service, root, &problem);
    QVERIFY2(port != 0, qPrintable(problem));
    connect(&service, &QProcess::readyReadStandardOutput, this, &TestService::collectLog);
}

void TestService::cleanupTestCase()
{
    lastReply.reset();
    // A stop signal must end the service normally: no crash, and (under the sanitizers) no
    // leak or error report, which would turn the exit code.
#ifdef Q_OS_WIN
    // Windows has no stop signal another process can send to a console program without a
    // window: QProcess::terminate posts WM_CLOSE, which the service never receives.
    service.kill();
    QVERIFY(service.waitForFinished(PATIENCE_MS));
    return;
#endif
    service.terminate();
    QVERIFY(service.waitForFinished(PATIENCE_MS));
    QCOMPARE(service.exitStatus(), QProcess::NormalExit);
    QVERIFY2(service.exitCode() == 0, service.readAllStandardError().constData());
}

void TestService::collectLog()
{
    while (service.canReadLine()) {
        QString line = QString::fromUtf8(service.readLine()).chopped(1);
#ifdef Q_OS_WIN
        // A console program's standard output ends its lines with CR LF there.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
#endif
        logLines << line;
    }
}

TestService::Reply TestService::fetch(const QString &target, const QByteArray &verb)
{
    const QUrl url(QStringLiteral("http://127.0.0.1:%1").arg(port) + target);
    const QNetworkRequest request(url);
    // head() tells Qt that no body follows, whatever Content-Length says. Replacing the reply
    // deletes the previous one, so a `headers` pointer from an earlier fetch is no longer valid.
    lastReply.reset(verb == "HEAD" ? network.head(request)
                                   : network.sendCustomRequest(request, verb));
    QSignalSpy finished(lastReply.get(), &QNetworkReply::finished);
    // A reply that is already finished will not signal again, so its state is checked before
    // waiting.
    if (!lastReply->isFinished() && !finished.wait(PATIENCE_MS))
        return {};
    Reply reply;
    reply.status = lastReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply.body = lastReply->readAll();
    reply.headers = lastReply.get();
    return reply;
}

QByteArray TestService::exchange(const QByteArray &request, bool hangUp)
{
    return exchangeWith(port, request, hangUp);
}

void TestService::appcasts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("version");

    for (const char *key :
         {"loader", "winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"}) {
        QTest::newRow(key) << key << sampleVersion(key);
    }
}

void TestService::appcasts()
{
    QFETCH(QString, key);
    QFETCH(QString, version);

    const Reply reply = fetch(QStringLiteral("/softver/index.php?lib=") + key);
    QCOMPARE(reply.status, 200);
    QVERIFY(reply.headers->rawHeader("Content-Type").startsWith("application/json"));
    // The appcast must be passed on byte for byte, not rebuilt from its JSON.
    QCOMPARE(reply.body,
             fileBytes(root + QStringLiteral("/appcasts/") + key + QStringLiteral(".json")));

    const QJsonObject windows =
        QJsonDocument::fromJson(reply.body).object().value("updates")["windows"].toObject();
    QCOMPARE(windows["latest-version"].toString(), version);
    const QString packageName = key + QLatin1Char('-') + version + QStringLiteral(".zip");
    // The address holds the demo's port, not the one this service runs on, because the file is
    // served unchanged. The package is therefore looked for on disk instead of being fetched from
    // that address.
    QCOMPARE(windows["download-url"].toString(),
             QStringLiteral("http://127.0.0.1:%1/packages/").arg(TOLVAR_DEMO_PORT) + packageName);
    QVERIFY(QFileInfo(root + QStringLiteral("/packages/") + packageName).isFile());
}

void TestService::downloads_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<bool>("named"); // whether Content-Disposition names the file

    for (const char *key :
         {"loader", "winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"}) {
        // The names follow the build's version settings, so a sample package published under
        // another version is answered with 404 and fails its row.
        const QString name = QStringLiteral("%1-%2.zip").arg(key, sampleVersion(key));
        QTest::newRow(qPrintable(name)) << name << QByteArray("GET") << true;
    }
    QTest::newRow("package sent in many pieces") << "big-1.0.0.zip" << QByteArray("GET") << true;
    QTest::newRow("name with a space, a percent sign and Chinese")
        << "名字 100%.zip" << QByteArray("GET") << true;
    // The loader would cut this name at the semicolon and lose the ".zip" that makes it unpack.
    QTest::newRow("name the loader cannot read from the header")
        << "名字 1.0;x.zip" << QByteArray("GET") << false;
    QTest::newRow("HEAD") << corePackage() << QByteArray("HEAD") << true;
}

void TestService::downloads()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, verb);
    QFETCH(bool, named);

    const QByteArray expected = fileBytes(root + QStringLiteral("/packages/") + name);
    // The whole name is escaped: the space becomes %20, the percent sign %25 and the semicolon
    // %3B, so none of them is read as part of the address syntax.
    const Reply reply = fetch(
        QStringLiteral("/packages/") + QString::fromLatin1(QUrl::toPercentEncoding(name)), verb);
    QCOMPARE(reply.status, 200);
    // The header is read by the loader's rule, so what counts is the name the loader would get,
    // not how the header spells it.
    if (named)
        QCOMPARE(loaderFileName(reply.headers->rawHeader("Content-Disposition")), name);
    else
        QVERIFY(!reply.headers->hasRawHeader("Content-Disposition"));
    // This holds for HEAD as well: the header gives the size of the file although no body follows.
    QCOMPARE(reply.headers->rawHeader("Content-Length").toLongLong(), qint64(expected.size()));
    QCOMPARE(reply.body, verb == "HEAD" ? QByteArray() : expected);
}

void TestService::ranges_data()
{
    QTest::addColumn<QStringList>("headers"); // as curl's -H arguments; "ETAG" and "DATE"
                                              // stand for the file's own validators
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("first"); // of the body within the file; -1: no body checked
    QTest::addColumn<qint64>("length");

    // 3145745 bytes, which must stay equal to the size of big-1.0.0.zip written in initTestCase().
    // The last byte has offset 3145744.
    const qint64 size = (3 << 20) + 17;
    QTest::newRow("no range") << QStringList{} << 200 << qint64(0) << size;
    QTest::newRow("the rest from an offset")
        << QStringList{"Range: bytes=1000000-"} << 206 << qint64(1000000) << size - 1000000;
    // Both ends belong to the range, so 10-19 is ten bytes.
    QTest::newRow("first and last byte")
        << QStringList{"Range: bytes=10-19"} << 206 << qint64(10) << qint64(10);
    // A number after the minus sign alone counts from the end: the last five bytes start at offset
    // 3145740.
    QTest::newRow("last bytes") << QStringList{"Range: bytes=-5"} << 206 << size - 5 << qint64(5);
    // An end beyond the file is cut back to its last byte, leaving 3145645 bytes from offset 100.
    QTest::newRow("last byte past the end")
        << QStringList{"Range: bytes=100-99999999"} << 206 << qint64(100) << size - 100;
    // The range starts one past the last byte, the smallest offset that cannot be served.
    QTest::newRow("past the end") << QStringList{"Range: bytes=" + QString::number(size) + "-"}
                                  << 416 << qint64(-1) << qint64(0);
    QTest::newRow("If-Range with the ETag") << QStringList{"Range: bytes=1000-", "If-Range: ETAG"}
                                            << 206 << qint64(1000) << size - 1000;
    QTest::newRow("If-Range with the date") << QStringList{"Range: bytes=1000-", "If-Range: DATE"}
                                            << 206 << qint64(1000) << size - 1000;
    // The validator does not match, so the file counts as changed. Sending only the rest would
    // join two versions, hence the whole file with status 200.
    QTest::newRow("If-Range for another version")
        << QStringList{"Range: bytes=1000-", "If-Range: \"0-0\""} << 200 << qint64(0) << size;
    // The service does not split an answer into parts; it sends the whole file instead.
    QTest::newRow("several ranges: all of it")
        << QStringList{"Range: bytes=0-1,5-9"} << 200 << qint64(0) << size;
    QTest::newRow("not a byte range")
        << QStringList{"Range: pages=1-2"} << 200 << qint64(0) << size;
}

// Ranges as standard web servers answer them, asked by curl, so that an interrupted download
// continues from where it stopped.
void TestService::ranges()
{
    QFETCH(QStringList, headers);
    QFETCH(int, status);
    QFETCH(qint64, first);
    QFETCH(qint64, length);

    if (ServerProgram::find("curl").isEmpty()) {
        // Where the environment demands complete runs, a missing curl is a failure; elsewhere the
        // rows are skipped.
        if (ServerProgram::mustFailWhenMissing())
            QFAIL("curl is not installed (scripts/deps.sh installs it)");
        QSKIP("curl is not installed (scripts/deps.sh installs it)");
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/packages/big-1.0.0.zip").arg(port);
    // Each call uses a fresh folder, so nothing is left from an earlier one. If curl fails or
    // writes no file, the result is empty and the checks on the header lines fail.
    const auto curl = [&](const QStringList &extra, QByteArray *head) {
        QTemporaryDir out;
        QProcess process;
        QStringList arguments{"-s", "--noproxy",         "*", "-D", out.filePath("head"),
                              "-o", out.filePath("body")};
        process.start("curl", arguments + extra + QStringList{url});
        process.waitForFinished(PATIENCE_MS);
        *head = fileBytes(out.filePath("head"));
        return fileBytes(out.filePath("body"));
    };
    // Finds the first header with this name, which must be given in lower case. The line is cut at
    // its first colon, so a time of day inside the value stays whole, and trimming removes the CR.
    const auto header = [](const QByteArray &head, const QByteArray &name) {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    };

    // The file's ETag and date are not known beforehand, so a plain request fetches them for the
    // rows that send them back.
    QByteArray plainHead;
    curl({}, &plainHead);
    const QByteArray etag = header(plainHead, "etag");
    const QByteArray date = header(plainHead, "last-modified");
    // The opening quote rules out a weak ETag, which starts with W/ and may not be used with
    // If-Range.
    QVERIFY(etag.startsWith('"') && etag.endsWith('"'));
    QVERIFY(!date.isEmpty());
    QCOMPARE(header(plainHead, "accept-ranges"), QByteArray("bytes"));

    QStringList extra;
    // Each header is copied, as its placeholder is replaced by the real validator.
    for (QString h : headers) {
        h.replace("ETAG", QString::fromLatin1(etag));
        h.replace("DATE", QString::fromLatin1(date));
        extra << "-H" << h;
    }
    QByteArray head;
    const QByteArray body = curl(extra, &head);
    QVERIFY2(head.startsWith("HTTP/1.1 " + QByteArray::number(status) + ' '), head.constData());
    const QByteArray whole = fileBytes(root + "/packages/big-1.0.0.zip");
    if (status == 416) {
        QCOMPARE(header(head, "content-range"), "bytes */" + QByteArray::number(whole.size()));
        return;
    }
    QCOMPARE(header(head, "content-length").toLongLong(), length);
    QVERIFY(body == whole.mid(first, length));
    QCOMPARE(header(head, "etag"), etag);
    if (status == 206) {
        // The last offset is inclusive, hence the minus one: ten bytes from 10 give "bytes
        // 10-19/3145745".
        QCOMPARE(header(head, "content-range"), "bytes " + QByteArray::number(first) + '-' +
                                                    QByteArray::number(first + length - 1) + '/' +
                                                    QByteArray::number(whole.size()));
    }
}

// Requests that ask in a wrong form get 400, well-formed ones for something not published get 404,
// and methods other than GET and HEAD get 405.
void TestService::refusals_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<int>("status");

    const QString ask = QStringLiteral("/softver/index.php");
    QTest::newRow("no lib") << ask << QByteArray("GET") << 400;
    QTest::newRow("other query only") << ask + "?key=core" << QByteArray("GET") << 400;
    QTest::newRow("empty lib") << ask + "?lib=" << QByteArray("GET") << 400;
    QTest::newRow("lib without value") << ask + "?lib" << QByteArray("GET") << 400;
    QTest::newRow("two libs") << ask + "?lib=core&lib=ui" << QByteArray("GET") << 400;
    // %2F becomes a slash once decoded, so the key has to be checked after decoding. The path
    // would lead to an appcast that exists, so only the check on the key refuses it.
    QTest::newRow("lib climbing folders")
        << ask + "?lib=..%2Fappcasts%2Fcore" << QByteArray("GET") << 400;
    QTest::newRow("package climbing folders")
        << "/packages/..%2Fappcasts%2Fcore.json" << QByteArray("GET") << 400;
    QTest::newRow("unknown key") << ask + "?lib=nosuch" << QByteArray("GET") << 404;
    QTest::newRow("key in capitals") << ask + "?lib=CORE" << QByteArray("GET") << 404;
    QTest::newRow("missing package") << "/packages/core-9.9.9.zip" << QByteArray("GET") << 404;
    // This file and the hidden appcast do exist in the published folder, so the 404 comes from
    // their names and not from their absence.
    QTest::newRow("hidden package") << "/packages/.hidden.zip" << QByteArray("GET") << 404;
    QTest::newRow("hidden appcast") << "/appcasts/.draft.json" << QByteArray("GET") << 404;
    QTest::newRow("folder named like a package")
        << "/packages/folder.zip" << QByteArray("GET") << 404;
    QTest::newRow("link out of the published folder")
        << "/packages/outside.zip" << QByteArray("GET") << 404;
    QTest::newRow("folder listing") << "/packages/" << QByteArray("GET") << 404;
    QTest::newRow("nested path") << "/packages/sub/core-1.0.0.zip" << QByteArray("GET") << 404;
    QTest::newRow("elsewhere") << "/index.html" << QByteArray("GET") << 404;
    QTest::newRow("POST") << ask + "?lib=core" << QByteArray("POST") << 405;
    QTest::newRow("DELETE") << "/packages/" + corePackage() << QByteArray("DELETE") << 405;
}

void TestService::refusals()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, verb);
    QFETCH(int, status);
#ifdef Q_OS_WIN
    const QLatin1String tag(QTest::currentDataTag());
    if (tag == QLatin1String("link out of the published folder"))
        QSKIP("QFile::link makes a shortcut on Windows, a plain file and no link");
    if (tag == QLatin1String("key in capitals"))
        QSKIP("Windows file names ignore case, so CORE names the appcast of core");
#endif

    const Reply reply = fetch(target, verb);
    QCOMPARE(reply.status, status);
    QVERIFY(!reply.body.contains("updates"));
    QVERIFY(!reply.body.contains("secret"));
    if (status == 405)
        QCOMPARE(reply.headers->rawHeader("Allow"), QByteArray("GET, HEAD"));
}

void TestService::oddRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<QByteArray>("statusLine");

    // Puts the target into the request line untouched. A URL class might tidy dot segments or
    // escape odd bytes before the service saw them.
    const auto get = [](const QByteArray &target) {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    };
    const QByteArray bad("HTTP/1.1 400 Bad Request");
    QTest::newRow("dot segments") << get("/packages/../appcasts/core.json") << false << bad;
    QTest::newRow("dot segments before the question")
        << get("/softver/../appcasts/core.json?lib=core") << false << bad;
    QTest::newRow("encoded dot segments")
        << get("/packages/%2e%2e/appcasts/core.json") << false << bad;
    QTest::newRow("single dot") << get("/packages/./" + corePackage().toLatin1()) << false << bad;
    QTest::newRow("backslashes") << get("/packages/..\\appcasts\\core.json") << false << bad;
    QTest::newRow("encoded backslash")
        << get("/packages/..%5Cappcasts%5Ccore.json") << false << bad;
    QTest::newRow("encoded zero byte")
        << get("/packages/" + corePackage().toLatin1() + "%00.txt") << false << bad;
    // The escapes are valid, but the bytes FF FE they stand for are not UTF-8.
    QTest::newRow("broken UTF-8") << get("/packages/%ff%fe.zip") << false << bad;
    QTest::newRow("relative target") << get("../appcasts/core.json") << false << bad;
    QTest::newRow("absolute target") << get("http://127.0.0.1/appcasts/core.json") << false << bad;
    QTest::newRow("no version") << QByteArray("GET /appcasts/core.json\r\n\r\n") << false << bad;
    QTest::newRow("HTTP/2") << QByteArray("GET /appcasts/core.json HTTP/2.0\r\n\r\n") << false
                            << bad;
    QTest::newRow("two spaces") << QByteArray("GET  /appcasts/core.json HTTP/1.1\r\n\r\n") << false
                                << bad;
    QTest::newRow("header without colon")
        << QByteArray("GET /appcasts/core.json HTTP/1.1\r\nbroken header\r\n\r\n") << false << bad;
    QTest::newRow("folded header")
        << QByteArray("GET /appcasts/core.json HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n") << false << bad;
    QTest::newRow("escape sequence") << get("/\x1b[31m") << false << bad;
    // The blank line at the end closes the head, so the service judges the junk instead of waiting
    // for more.
    QTest::newRow("binary junk") << TestHttpServer::patternBytes(0, 300) + "\r\n\r\n"
                                 << false << bad;
    QTest::newRow("oversized head")
        << "GET /appcasts/core.json HTTP/1.1\r\nX-Filler: " + QByteArray(20000, 'a') + "\r\n\r\n"
        << false << bad;
    // No line end ever comes, so the service has to give up on length alone. If it waited for the
    // line to finish, no answer would arrive.
    QTest::newRow("endless line") << QByteArray(17000, 'a') << false << bad;
    // Method names are case-sensitive: "get" has the form of a method but is not GET, hence 405
    // and not 400.
    QTest::newRow("lower-case method") << QByteArray("get /appcasts/core.json HTTP/1.1\r\n\r\n")
                                       << false << QByteArray("HTTP/1.1 405 Method Not Allowed");
    // Lines ending in a lone LF are accepted, and a request for HTTP/1.0 is answered with an
    // HTTP/1.1 status line.
    QTest::newRow("bare line feeds") << QByteArray("GET /appcasts/core.json HTTP/1.0\n\n") << false
                                     << QByteArray("HTTP/1.1 200 OK");
    QTest::newRow("blank lines first")
        << "\r\n\r\n" + get("/appcasts/core.json") << false << QByteArray("HTTP/1.1 200 OK");
    // The second request arrives with the first but gets no answer, as the count in oddRequests()
    // shows.
    QTest::newRow("two requests at once") << get("/appcasts/core.json") + get("/appcasts/ui.json")
                                          << false << QByteArray("HTTP/1.1 200 OK");
    // No status line is expected in the rows that hang up, since nothing is read from them.
    QTest::newRow("hang up in the request line")
        << QByteArray("GET /softver/ind") << true << QByteArray();
    QTest::newRow("hang up while a package is sent")
        << get("/packages/big-1.0.0.zip") << true << QByteArray();
}

void TestService::oddRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, hangUp);
    QFETCH(QByteArray, statusLine);

    const QByteArray received = exchange(request, hangUp);
    if (!hangUp) {
        QVERIFY2(received.startsWith(statusLine + "\r\n"), received.left(200).constData());
        QCOMPARE(received.count("HTTP/1.1 "), 1); // one answer, then the connection is closed
        QVERIFY(!received.contains("secret"));
    }
    // Whatever came before, the service is still there and still answers.
    QCOMPARE(fetch(QStringLiteral("/softver/index.php?lib=core")).status, 200);
    // A crash caused by a dropped connection would not show in the answer, so the process itself
    // is checked as well.
    QCOMPARE(service.state(), QProcess::Running);
}

void TestService::logsEveryAnswer()
{
    // Earlier tests have left lines of their own, so the expected ones are counted from here.
    const qsizetype before = logLines.size();
    QCOMPARE(fetch(QStringLiteral("/softver/index.php?lib=core")).status, 200);
    QCOMPARE(fetch(QStringLiteral("/packages/") + corePackage(), "HEAD").status, 200);
    QCOMPARE(fetch(QStringLiteral("/softver/index.php?lib=nosuch")).status, 404);
    // The raw request holds an escape character, a bell and a quote. It is sent through exchange()
    // because fetch() could not deliver them unescaped.
    QVERIFY(
        exchange("GET /\x1b]0;owned\x07\" 200 HTTP/1.1\r\n\r\n", false).startsWith("HTTP/1.1 400"));
    // The lines come through a pipe after the answers do, so the test keeps the event loop running
    // until all four are there.
    QTRY_COMPARE_WITH_TIMEOUT(logLines.size(), before + 4, PATIENCE_MS);

    // The last field of a log line counts the bytes of the body: the file's size for this GET, and
    // 0 for HEAD although its Content-Length is larger.
    const qint64 appcastSize = QFileInfo(root + QStringLiteral("/appcasts/core.json")).size();
    const QStringList expected{
        QStringLiteral("127.0.0.1 \"GET /softver/index.php?lib=core HTTP/1.1\" 200 %1")
            .arg(appcastSize),
        QStringLiteral("127.0.0.1 \"HEAD /packages/%1 HTTP/1.1\" 200 0").arg(corePackage()),
        QStringLiteral("127.0.0.1 \"GET /softver/index.php?lib=nosuch HTTP/1.1\" 404 14"),
        // Control bytes and quotes are escaped, so a request cannot forge or split log lines.
        QStringLiteral("127.0.0.1 \"GET /\\x1b]0;owned\\x07\\\" 200 HTTP/1.1\" 400 16"),
    };
    // The time cannot be foreseen, so only its form is checked: UTC with milliseconds.
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
    for (int i = 0; i < expected.size(); ++i) {
        const QString &line = logLines.at(before + i);
        QVERIFY2(stamp.match(line).hasMatch(), qPrintable(line));
        // Everything after the first space is compared, which leaves out the time stamp.
        QCOMPARE(line.section(QLatin1Char(' '), 1), expected.at(i));
    }
}

// startRefusals() replaces "{root}" and "{port}" with the running service's folder and port. Apart
// from the first two rows the folder is valid, so the refusal can only come from the argument
// being tested.
void TestService::startRefusals_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");

    QTest::newRow("no published folder")
        << QStringList{"--port", "0"} << "no published folder given";
    QTest::newRow("missing published folder")
        << QStringList{"--root", "/no/such/published", "--port", "0"} << "does not exist";
    QTest::newRow("port not a number")
        << QStringList{"--root", "{root}", "--port", "http"} << "is not a port number";
    // 70000 is above 65535, the largest port. Cut to 16 bits it would silently become 4464.
    QTest::newRow("port out of range")
        << QStringList{"--root", "{root}", "--port", "70000"} << "is not a port number";
    QTest::newRow("address that is a name")
        << QStringList{"--root", "{root}", "--port", "0", "--listen", "localhost"}
        << "is not an IP address";
    // The service under test already holds this port, so listening on it fails.
    QTest::newRow("port taken") << QStringList{"--root", "{root}", "--port", "{port}"}
                                << "cannot listen";
}

void TestService::startRefusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    arguments.replaceInStrings(QStringLiteral("{root}"), root);
    arguments.replaceInStrings(QStringLiteral("{port}"), QString::number(port));
    QProcess refused;
    refused.start(QStringLiteral(TOLVAR_SERVICE_EXE), arguments);
    // A service that started in spite of its arguments would go on running and fail here by
    // timeout.
    QVERIFY(refused.waitForFinished(PATIENCE_MS));
    QCOMPARE(refused.exitStatus(), QProcess::NormalExit);
    QVERIFY(refused.exitCode() != 0);
    const QByteArray errors = refused.readAllStandardError();
    QVERIFY2(QString::fromUtf8(errors).contains(message), errors.constData());
    // The line that announces the port goes to standard output, so a refused start must leave it
    // empty; initTestCase() shows how a caller waits for that line.
    QVERIFY(refused.readAllStandardOutput().isEmpty());
}

// More clients than the service has descriptors for: it must wait with the rest in the
// listening queue, not spin on accepting (Qt 6.4 can stop reporting the failures of a listening
// socket, and then nothing pauses it), and serve again once clients leave.
void TestService::waitsAtItsOpenFileLimit()
{
#ifndef Q_OS_LINUX
    QSKIP("the open-file limit is set and the processor time read the Linux way");
#else
    QProcess limited;
    limited.setChildProcessModifier([] {
        const rlimit low{40, 40};
        setrlimit(RLIMIT_NOFILE, &low);
    });
    QString problem;
    const quint16 limitedPort = startService(limited, root, &problem);
    QVERIFY2(limitedPort != 0, qPrintable(problem));

    // More connections than it has descriptors for, held open without a request: those it
    // cannot accept wait in the listening queue, which keeps its socket ready to read.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 60; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, limitedPort);
        QVERIFY(held.back()->waitForConnected(PATIENCE_MS));
    }
    QTest::qWait(300);
    const qint64 before = processorTicks(limited.processId());
    QElapsedTimer watched;
    watched.start();
    QTest::qWait(2000);
    const qint64 used = processorTicks(limited.processId()) - before;
    const qint64 ticksPerSecond = sysconf(_SC_CLK_TCK);
    // Spinning takes a whole processor; waiting takes next to nothing.
    QVERIFY2(used >= 0 && used * 1000 * 4 < ticksPerSecond * watched.elapsed(),
             qPrintable(QStringLiteral("%1 ticks of processor time in %2 ms")
                            .arg(used)
                            .arg(watched.elapsed())));

    held.clear();
    const QByteArray answer = exchangeWith(
        limitedPort, "GET /softver/index.php?lib=core HTTP/1.1\r\nHost: x\r\n\r\n", false);
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.left(200).constData());
    limited.terminate();
    QVERIFY(limited.waitForFinished(PATIENCE_MS));
#endif
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
