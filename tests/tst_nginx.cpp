// The nginx configuration the README gives, taken from the README itself and served by the
// system's nginx on a loopback port: byte ranges answered the way the loader continues a
// download (checked with curl), the loader's question rewritten to the appcast, and a download
// broken off by one loader continued through nginx by the next.
#include "downloader.h"
#include "packagesigning.h"
#include "patience.h"
#include "resumerecord.h"
#include "serverprogram.h"
#include "testhttpserver.h"
#include "wholefile.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The name is the file under published/packages, the end of the package's address and the mark
// packageLog() looks for. ranges() also expects it, spelled out, in the Content-Disposition
// header, so a new name has to be entered there too.
const QString PACKAGE_NAME = QStringLiteral("fonts.zip");
// Large enough that the slowed first transfer is still running when it is broken off.
const qint64 PACKAGE_SIZE = 3 * 1024 * 1024 + 321;
// appcastQuestion() compares the whole answer with these bytes, the line feed at the end included.
const QByteArray APPCAST = R"({"platforms":{}})"
                           "\n";
// The signature given to the second loader is made over this key and the version below, and the
// expectation names the same two. They have to agree, whatever their values are.
const QString MODULE_KEY = QStringLiteral("fonts");
const QString VERSION = QStringLiteral("2.0");
// Requests whose User-Agent holds this are sent at a crawl (set outside the README's server
// block), so a transfer can be broken off half-way.
const QByteArray SLOW_AGENT = "tolvar-test slow";

// The README's nginx block, pointed at `port` and `root`. Empty, with the reason in `error`,
// when the README no longer has one block with one listen and one root line to point.
QString readmeServerBlock(quint16 port, const QString &root, QString *error)
{
    // The path is fixed when the test is compiled, so the README of the source tree is read,
    // wherever the test is run from.
    const QString readme = QString::fromUtf8(readWholeBytes(TOLVAR_SOURCE_DIR "/README.md"));
    // The match is the shortest one and the dot takes line ends, so the capture stops at the first
    // closing fence. Of several nginx blocks only the first is used.
    const QRegularExpression fence(QStringLiteral("```nginx\\n(.*?)\\n```"),
                                   QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = fence.match(readme);
    if (!match.hasMatch()) {
        *error = QStringLiteral("README.md has no ```nginx block");
        return {};
    }
    QString block = match.captured(1);
    // Only white space may stand before the word, so a commented-out "# listen 80;" is not
    // counted. The capture keeps the indentation for the replacement.
    const QRegularExpression listen(QStringLiteral("^(\\s*)listen\\s[^;]*;"),
                                    QRegularExpression::MultilineOption);
    const QRegularExpression rootLine(QStringLiteral("^(\\s*)root\\s[^;]*;"),
                                      QRegularExpression::MultilineOption);
    // With none of either there would be nothing to point at the test's port or folder, and a
    // second one would keep the README's own value beside the replaced one.
    if (block.count(listen) != 1 || block.count(rootLine) != 1) {
        *error = QStringLiteral("the README's nginx block needs one listen and one root line:\n") +
                 block;
        return {};
    }
    block.replace(listen, QStringLiteral("\\1listen 127.0.0.1:%1;").arg(port));
    // The quotes keep a folder name with a space in it one argument for nginx.
    block.replace(rootLine, QStringLiteral("\\1root \"%1\";").arg(root));
    return block;
}

// An HTTP error is not a failure here: curl is run without its --fail option, so a 404 arrives as
// a status with `failure` empty. Callers look at `failure` first, since the other fields stay at
// their defaults when it is set.
struct CurlAnswer
{
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    QString failure;
};

// Runs curl once and waits for it. Head and body travel through two files in `folder` with fixed
// names, so two calls on the same folder must not overlap; the answer holds its own copy of both.
CurlAnswer curlGet(const QString &curl, const QString &url, const QList<QByteArray> &headers,
                   const QString &folder)
{
    const QString headPath = folder + "/curl-head";
    const QString bodyPath = folder + "/curl-body";
    // An answer without a body may leave no body file, and the bytes of the call before would then
    // be read as this one's.
    QFile::remove(headPath);
    QFile::remove(bodyPath);
    // Proxy settings of the environment must not catch a loopback request. curl gives up after 60
    // seconds, before the 90 seconds waited for the process below, so a stalled transfer is
    // reported in curl's own words.
    QStringList arguments{"-sS", "--noproxy", "*",  "--max-time", "60",
                          "-D",  headPath,    "-o", bodyPath};
    for (const QByteArray &header : headers)
        arguments << "-H" << QString::fromLatin1(header);
    arguments << url;
    CurlAnswer answer;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(curl, arguments);
    if (!process.waitForFinished(90000) || process.exitCode() != 0) {
        answer.failure = QString::fromLocal8Bit(process.readAll()) + process.errorString();
        return answer;
    }
    // The lines of the head end in CR LF, and the CR left by the split goes with trimmed(). From
    // "HTTP/1.1 206 Partial Content" the second word gives 206; a missing line gives 0 instead of
    // an out-of-range access.
    const QList<QByteArray> lines = readWholeBytes(headPath).split('\n');
    answer.status = lines.value(0).split(' ').value(1).toInt();
    for (const QByteArray &line : lines.mid(1)) {
        // Only the first colon separates, so the time in a Last-Modified value stays whole. The
        // empty line at the end has no colon and is passed over. A name sent twice keeps its last
        // value.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            answer.headers.insert(line.left(colon).trimmed().toLower(),
                                  line.mid(colon + 1).trimmed());
    }
    answer.body = readWholeBytes(bodyPath);
    return answer;
}

} // namespace

// One nginx serves all the tests, and Qt Test runs them in the order of their declaration. The
// last one can leave a changed package published, so a test added after it has to write the
// package anew, as that one does at its own start.
class TestNginx : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void ranges_data();
    void ranges();
    void appcastQuestion_data();
    void appcastQuestion();
    void downloadContinuedThroughNginx_data();
    void downloadContinuedThroughNginx();

private:
    QString packagePath() const { return folder.filePath("published/packages/" + PACKAGE_NAME); }
    QString url(const QString &pathAndQuery) const
    {
        // The port goes in first. With the path inserted before it, the "%2F" in one of the
        // appcast questions would be taken for a place marker.
        return QStringLiteral("http://127.0.0.1:%1%2").arg(nginx.port()).arg(pathAndQuery);
    }
    // The access log's lines for the package, each "status range if-range bytes-sent".
    QStringList packageLog() const;

    // Declared before the server, so it is destroyed after it: the folder with nginx's
    // configuration and logs outlasts the ServerProgram object.
    QTemporaryDir folder;
    ServerProgram nginx;
    QString curl;
    QByteArray package;
};

// Publishes the package and the appcast, then starts nginx on them. If this fails or skips, Qt
// Test runs none of the tests that rely on the server.
void TestNginx::initTestCase()
{
    // Qt otherwise quits the application when its last window closes, while these tests still wait
    // in the event loop after a loader is gone.
    QApplication::setQuitOnLastWindowClosed(false);
    const QString program = ServerProgram::find("nginx");
    curl = ServerProgram::find("curl");
    if (program.isEmpty() || curl.isEmpty()) {
        const char *missing = "nginx (nginx-light) and curl are needed: scripts/deps.sh installs "
                              "them";
        if (ServerProgram::mustFailWhenMissing())
            QFAIL(missing);
        QSKIP(missing);
    }
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath("published/packages"));
    QVERIFY(QDir(folder.path()).mkpath("published/appcasts"));
    // nginx makes the temp folders named in its configuration, but not the folder above them.
    QVERIFY(QDir(folder.path()).mkpath("nginx/temp"));
    package = TestHttpServer::patternBytes(0, PACKAGE_SIZE);
    QVERIFY(writeWholeFile(packagePath(), package));
    QVERIFY(writeWholeFile(folder.filePath("published/appcasts/fonts.json"), APPCAST));

    const QString prefix = folder.filePath("nginx");
    QString error;
    const bool started = nginx.start(
        program,
        [&](quint16 port) {
            const QString block = readmeServerBlock(port, folder.filePath("published"), &error);
            // In the foreground and without a master process, the started process is the server
            // itself, with no workers to outlive it. escape=none logs an ETag with its own quotes
            // as sent. At 128k a second the package of 3146049 bytes takes about 24 seconds, while
            // the 256 KiB the last test waits for arrive in about two; the rate 0 for other agents
            // means no limit.
            QString config = QStringLiteral(R"(daemon off;
master_process off;
pid "%1/nginx.pid";
error_log "%1/error.log" info;
events { worker_connections 64; }
http {
    types { application/zip zip; application/json json; }
    default_type application/octet-stream;
    log_format ranges escape=none '$status "$http_range" "$http_if_range" $body_bytes_sent $uri';
    access_log "%1/access.log" ranges;
    client_body_temp_path "%1/temp/body";
    proxy_temp_path "%1/temp/proxy";
    fastcgi_temp_path "%1/temp/fastcgi";
    uwsgi_temp_path "%1/temp/uwsgi";
    scgi_temp_path "%1/temp/scgi";
    map $http_user_agent $test_rate { "~%2" 128k; default 0; }
    limit_rate $test_rate;
)")
                                 .arg(prefix, QString::fromLatin1(SLOW_AGENT));
            // The README's server block goes inside the http block opened above, which the brace
            // closes.
            config += block + QStringLiteral("\n}\n");
            writeWholeFile(prefix + "/nginx.conf", config.toUtf8());
            // With -e, errors met before the configuration is read also land in this folder and
            // not in the log of the system's nginx.
            return QStringList{
                "-p", prefix, "-c", prefix + "/nginx.conf", "-e", prefix + "/error.log"};
        },
        &error);
    QVERIFY2(started,
             qPrintable(error + "\n" + QString::fromUtf8(readWholeBytes(prefix + "/error.log"))));
}

void TestNginx::cleanupTestCase()
{
    nginx.stop();
}

QStringList TestNginx::packageLog() const
{
    QStringList lines;
    const QString log = QString::fromUtf8(readWholeBytes(folder.filePath("nginx/access.log")));
    for (const QString &line : log.split('\n', Qt::SkipEmptyParts)) {
        // The cut is the name plus the 11 characters of " /packages/", so `206 "bytes=1000-" ""
        // 3145049 /packages/fonts.zip` is kept as `206 "bytes=1000-" "" 3145049`.
        if (line.endsWith(" /packages/" + PACKAGE_NAME))
            lines.append(line.chopped(PACKAGE_NAME.size() + 11));
    }
    return lines;
}

void TestNginx::ranges_data()
{
    QTest::addColumn<QByteArray>("range");
    // "etag" and "date" stand for the file's own ETag and Last-Modified.
    QTest::addColumn<QByteArray>("ifRange");
    QTest::addColumn<int>("status");
    QTest::addColumn<qint64>("firstByte"); // of the body sent; -1 for none

    const QByteArray size = QByteArray::number(PACKAGE_SIZE);
    QTest::newRow("whole file") << QByteArray() << QByteArray() << 200 << qint64(0);
    QTest::newRow("the rest from byte 1000")
        << QByteArray("bytes=1000-") << QByteArray() << 206 << qint64(1000);
    QTest::newRow("the last byte") << "bytes=" + QByteArray::number(PACKAGE_SIZE - 1) + "-"
                                   << QByteArray() << 206 << PACKAGE_SIZE - 1;
    // Positions count from 0, so the size itself is the first position past the end and no byte is
    // left to send.
    QTest::newRow("from the end: unsatisfiable")
        << "bytes=" + size + "-" << QByteArray() << 416 << qint64(-1);
    QTest::newRow("If-Range, current ETag")
        << QByteArray("bytes=1000-") << QByteArray("etag") << 206 << qint64(1000);
    // An If-Range that no longer fits makes the server ignore the range and send the whole file,
    // which keeps the halves of two different files from being joined.
    QTest::newRow("If-Range, stale ETag")
        << QByteArray("bytes=1000-") << QByteArray("\"5f0e2a1b-31\"") << 200 << qint64(0);
    QTest::newRow("If-Range, current date")
        << QByteArray("bytes=1000-") << QByteArray("date") << 206 << qint64(1000);
    QTest::newRow("If-Range, older date")
        << QByteArray("bytes=1000-") << QByteArray("Sat, 01 Jan 2022 00:00:00 GMT") << 200
        << qint64(0);
}

void TestNginx::ranges()
{
    QFETCH(QByteArray, range);
    QFETCH(QByteArray, ifRange);
    QFETCH(int, status);
    QFETCH(qint64, firstByte);

    const QString packageUrl = url("/packages/" + PACKAGE_NAME);
    // A plain request first, to learn the validators nginx gives this file; the placeholders
    // "etag" and "date" are then replaced by them.
    const CurlAnswer whole = curlGet(curl, packageUrl, {}, folder.path());
    QVERIFY2(whole.failure.isEmpty(), qPrintable(whole.failure));
    if (ifRange == "etag")
        ifRange = whole.headers.value("etag");
    else if (ifRange == "date")
        ifRange = whole.headers.value("last-modified");

    QList<QByteArray> headers;
    if (!range.isEmpty())
        headers << "Range: " + range;
    if (!ifRange.isEmpty())
        headers << "If-Range: " + ifRange;
    const CurlAnswer answer = curlGet(curl, packageUrl, headers, folder.path());
    QVERIFY2(answer.failure.isEmpty(), qPrintable(answer.failure));
    QCOMPARE(answer.status, status);

    const QByteArray size = QByteArray::number(PACKAGE_SIZE);
    // There is no body to compare and no first byte, so this answer is checked by its
    // Content-Range alone.
    if (status == 416) {
        QCOMPARE(answer.headers.value("content-range"), "bytes */" + size);
        return;
    }
    // What the loader needs to continue a download later: a strong ETag or a date to send back.
    QVERIFY(answer.headers.value("etag").startsWith('"'));
    const QRegularExpression httpDate(
        QStringLiteral("^[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT$"));
    QVERIFY(httpDate.match(QString::fromLatin1(answer.headers.value("last-modified"))).hasMatch());
    if (status == 200)
        QCOMPARE(answer.headers.value("accept-ranges"), QByteArray("bytes"));
    QCOMPARE(answer.headers.value("content-disposition"),
             QByteArray("attachment; filename=\"fonts.zip\""));
    // For the range from byte 1000 this is "bytes 1000-3146048/3146049": the last position is one
    // less than the size.
    if (status == 206)
        QCOMPARE(answer.headers.value("content-range"),
                 "bytes " + QByteArray::number(firstByte) + "-" +
                     QByteArray::number(PACKAGE_SIZE - 1) + "/" + size);
    else
        QVERIFY(!answer.headers.contains("content-range"));
    QCOMPARE(answer.body.size(), PACKAGE_SIZE - firstByte);
    QVERIFY(answer.body == package.mid(firstByte));
}

// A well-formed key without an appcast gives 404; a missing or empty key, or one with a path in
// it, gives 400 before it can name a file.
void TestNginx::appcastQuestion_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<int>("status");

    QTest::newRow("published key") << "lib=fonts" << 200;
    QTest::newRow("unknown key") << "lib=nothing" << 404;
    QTest::newRow("no key") << "" << 400;
    QTest::newRow("empty key") << "lib=" << 400;
    QTest::newRow("path in the key") << "lib=../appcasts/fonts" << 400;
    QTest::newRow("encoded path in the key") << "lib=..%2Fappcasts%2Ffonts" << 400;
    QTest::newRow("other parameters too") << "v=1&lib=fonts" << 200;
}

void TestNginx::appcastQuestion()
{
    QFETCH(QString, query);
    QFETCH(int, status);

    // curl tidies "../" out of the path of an address but not out of its query, so the key reaches
    // nginx as written in the row.
    const CurlAnswer answer = curlGet(curl, url("/softver/index.php?" + query), {}, folder.path());
    QVERIFY2(answer.failure.isEmpty(), qPrintable(answer.failure));
    QCOMPARE(answer.status, status);
    if (status == 200) {
        QCOMPARE(answer.body, APPCAST);
        QCOMPARE(answer.headers.value("content-type"), QByteArray("application/json"));
    }
}

void TestNginx::downloadContinuedThroughNginx_data()
{
    QTest::addColumn<bool>("republished");

    QTest::newRow("same file: the rest is fetched") << false;
    QTest::newRow("published anew meanwhile: fetched whole") << true;
}

void TestNginx::downloadContinuedThroughNginx()
{
    QFETCH(bool, republished);

    // The row before may have left the reversed package in place.
    QVERIFY(writeWholeFile(packagePath(), package));
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());
    const QString partialPath = downloads.filePath(PACKAGE_NAME + ".part");
    const QUrl packageUrl(url("/packages/" + PACKAGE_NAME));

    // The first loader goes away in the middle of the transfer, as a closed or killed one does.
    auto first = std::make_unique<Downloader>();
    first->setDownloadDir(downloads.path());
    first->setUseCustomInstallProcedures(true);
    first->setUrlId(QStringLiteral("module-url"));
    first->setFileName(PACKAGE_NAME);
    first->setUserAgentString(QString::fromLatin1(SLOW_AGENT));
    first->startDownload(packageUrl);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partialPath).size() >= 256 * 1024, PATIENCE_MS);
    // Destroying the loader ends its transfer. What the next one can build on is what lies on
    // disk: the partial file and the record beside it.
    first.reset();
    const std::optional<ResumeRecord> record =
        ResumeRecord::load(ResumeRecord::pathFor(partialPath));
    QVERIFY(record);
    QVERIFY(record->canResume());
    QVERIFY2(record->bytesWritten < PACKAGE_SIZE, "the first transfer was not broken off");
    const QByteArray firstEtag = record->validator;

    QByteArray served = package;
    if (republished) {
        // The reversed package has the same size, so the size alone cannot tell the two apart.
        std::reverse(served.begin(), served.end());
        QVERIFY(writeWholeFile(packagePath(), served));
        // nginx's ETag is made of the time and the size: a new time makes a new ETag.
        QFile file(packagePath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(1),
                                 QFileDevice::FileModificationTime));
    }

    // The next loader, at full speed, holding the signature of what nginx serves now: the
    // digest has to cover the bytes of the first transfer as well.
    Downloader second;
    second.setDownloadDir(downloads.path());
    second.setUseCustomInstallProcedures(true);
    second.setUrlId(QStringLiteral("module-url"));
    second.setFileName(PACKAGE_NAME);
    second.setPackageExpectation({PackageSigning::publicKey("vendor"), MODULE_KEY, VERSION,
                                  PackageSigning::sign("vendor", MODULE_KEY, VERSION, served)});
    // The spy has to listen before the download starts, or an early report would be missed.
    QSignalSpy reports(&second, &Downloader::downloadFinished);
    second.startDownload(packageUrl);
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(1).toString(), downloads.filePath(PACKAGE_NAME));
    QVERIFY(readWholeBytes(downloads.filePath(PACKAGE_NAME)) == served);
    // The pattern covers the partial file and whatever is named after it, hidden files included.
    QCOMPARE(QDir(downloads.path()).entryList({"*.part*"}, QDir::Files | QDir::Hidden),
             QStringList());

    // nginx's own account of the second transfer: asked for the rest with the first answer's
    // ETag, and sent the rest, or the whole new file.
    const QString asked = QStringLiteral("\"bytes=%1-\" \"%2\" ")
                              .arg(record->bytesWritten)
                              .arg(QString::fromLatin1(firstEtag));
    // If 300000 bytes were on disk, the log has to show 206, "bytes=300000-" and 2846049 bytes
    // sent; for the new file it shows the same question with 200 and 3146049.
    const QString expected =
        republished
            ? QStringLiteral("200 ") + asked + QString::number(PACKAGE_SIZE)
            : QStringLiteral("206 ") + asked + QString::number(PACKAGE_SIZE - record->bytesWritten);
    // nginx writes the line when it is done with the request, which can be after the loader has
    // received the last byte.
    QTRY_VERIFY2_WITH_TIMEOUT(packageLog().contains(expected),
                              qPrintable(expected + " not in:\n" + packageLog().join('\n')),
                              PATIENCE_MS);
}

QTEST_MAIN(TestNginx)
#include "tst_nginx.moc"
