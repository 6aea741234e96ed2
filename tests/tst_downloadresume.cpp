// Downloads over a network that breaks: a transfer that breaks off is tried again from the
// bytes already on disk (Range with If-Range), a transfer that fails for good leaves its partial
// file with a record that the next start continues from, and whatever happens the saved package
// is exactly the server's file and its signature is checked over all of it. The servers run on
// 127.0.0.1 in this process and count what they send.
#include "packagesigning.h"
#include "packagetransfer.h"
#include "patience.h"
#include "rangedfile.h"
#include "resumerecord.h"
#include "testhttpserver.h"
#include "wholefile.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifdef Q_OS_LINUX
#include <unistd.h>
#endif

namespace {

const QString PACKAGE_NAME = QStringLiteral("fonts.zip");
const QByteArray PACKAGE = TestHttpServer::patternBytes(0, 2 * 1024 * 1024 + 123);
const QString MODULE_KEY = QStringLiteral("fonts");
const QString VERSION = QStringLiteral("3.1");

// Answers that a broken cache, proxy or hostile service gives for a package.
enum class Answer
{
    UnaskedPiece,      // 206 with a piece from the middle to a request without Range
    UnaskedWhole,      // 206 with all of the file to a request without Range
    UnaskedWholeCut,   // the same range, but a length and body of half the file
    DeflateCut,        // deflate-encoded in spite of "identity", cut after a third
    OtherLastModified, // cut; the rest then comes from a file of another Last-Modified
    DeclaresTooMuch,   // a Content-Length of 10000000000, and bytes without end
    EndlessChunked,    // chunked, without end
    EndlessHeader,     // the status line, then header lines without end
};

} // namespace

Q_DECLARE_METATYPE(Answer)

namespace {

RangedFile packageFile()
{
    RangedFile file;
    file.body = PACKAGE;
    return file;
}

// Where the n-th finished() of `reports` saved the package; empty when it saved none.
QString savedPath(const QSignalSpy &reports, qsizetype n = 0)
{
    return reports.at(n).at(0).value<TransferResult>().filePath;
}

} // namespace

class TestDownloadResume : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void withinTheRun_data();
    void withinTheRun();
    void acrossRuns_data();
    void acrossRuns();
    void slowServer();
    void hostileAnswers_data();
    void hostileAnswers();
    void linkPlantedAtThePartialName_data();
    void linkPlantedAtThePartialName();

private:
    // Starts `transfer` on the package's address with this test's folder and limits.
    void start(PackageTransfer &transfer, bool signedPackage = true);
    QString partialPath() const { return folder->filePath(PACKAGE_NAME + ".part"); }
    QString recordPath() const { return ResumeRecord::pathFor(partialPath()); }

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TestHttpServer> server;
    RangedFile file;
    DownloadLimits fast;
};

void TestDownloadResume::initTestCase()
{
    fast.retryPausesMs = {10, 20, 40};
}

void TestDownloadResume::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    server = std::make_unique<TestHttpServer>();
    QVERIFY(server->listen());
    file = packageFile();
    server->route("/packages/fonts.zip",
                  [this](const TestHttpServer::Request &request, QTcpSocket *socket) {
                      serveRanged(&file, request, socket);
                  });
}

void TestDownloadResume::cleanup()
{
    server.reset();
    folder.reset();
}

void TestDownloadResume::start(PackageTransfer &transfer, bool signedPackage)
{
    transfer.setDownloadFolder(folder->path());
    TransferRequest request;
    request.url = server->url("/packages/fonts.zip");
    request.fileName = PACKAGE_NAME;
    if (signedPackage) {
        request.expectation = {PackageSigning::publicKey("vendor"), MODULE_KEY, VERSION,
                               PackageSigning::sign("vendor", MODULE_KEY, VERSION, file.body)};
    }
    transfer.start(request);
}

void TestDownloadResume::withinTheRun_data()
{
    QTest::addColumn<QList<qint64>>("cuts");
    QTest::addColumn<bool>("honourRange");
    QTest::addColumn<bool>("etagChanges");
    QTest::addColumn<int>("failuresFirst");
    QTest::addColumn<int>("failuresOnRange");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<double>("maximumServed"); // times the package

    const qint64 size = PACKAGE.size();
    QTest::newRow("dropped twice, continued each time")
        << QList<qint64>{size * 4 / 10, size * 7 / 10} << true << false << 0 << 0 << true << 1.15;
    QTest::newRow("server ignores Range")
        << QList<qint64>{size / 2} << false << false << 0 << 0 << true << 1.55;
    QTest::newRow("ETag changes between tries: starts over")
        << QList<qint64>{size / 2} << true << true << 0 << 0 << true << 1.55;
    QTest::newRow("503 twice, then served")
        << QList<qint64>{} << true << false << 2 << 0 << true << 1.0;
    // The error page of the try in between must not land in the partial file.
    QTest::newRow("dropped, 503 for the rest, then continued")
        << QList<qint64>{size * 4 / 10} << true << false << 0 << 1 << true << 1.15;
    // Cut at 40 % every time: the tries add nothing, and the transfer fails for good. (The
    // network layer may repeat the first request on its own when its connection breaks.)
    QTest::newRow("dropped on every try")
        << QList<qint64>{size * 4 / 10} << true << false << 0 << 0 << false << 0.81;
}

void TestDownloadResume::withinTheRun()
{
    QFETCH(QList<qint64>, cuts);
    QFETCH(bool, honourRange);
    QFETCH(bool, etagChanges);
    QFETCH(int, failuresFirst);
    QFETCH(int, failuresOnRange);
    QFETCH(bool, saved);
    QFETCH(double, maximumServed);

    file.cuts = cuts;
    if (!saved)
        file.stopAt = cuts.last();
    file.honourRange = honourRange;
    file.failuresFirst = failuresFirst;
    file.failuresOnRange = failuresOnRange;
    PackageTransfer transfer;
    transfer.setLimits(fast);
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    if (etagChanges) {
        // The file is published anew (the same bytes here) right after the first answer.
        server->route("/packages/fonts.zip",
                      [this](const TestHttpServer::Request &request, QTcpSocket *socket) {
                          serveRanged(&file, request, socket);
                          file.etag = "\"v2\"";
                      });
    }
    start(transfer);
    QVERIFY(reports.wait(PATIENCE_MS));
    QTest::qWait(100);
    QCOMPARE(reports.count(), 1);

    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(savedPath(reports), saved ? finalPath : QString());
    QVERIFY2(servedToTries(file) <= qint64(maximumServed * PACKAGE.size()),
             qPrintable(QString::number(double(servedToTries(file)) / PACKAGE.size())));
    // The network layer may send a request again on its own when a connection breaks, so
    // there can be more requests than tries, never fewer.
    const int tries =
        saved ? failuresFirst + failuresOnRange + cuts.size() + 1 : 1 + fast.retryPausesMs.size();
    QVERIFY2(file.ranges.size() >= tries, file.ranges.join(" | ").constData());
    if (saved) {
        QVERIFY(readWholeBytes(finalPath) == PACKAGE);
        QCOMPARE(QDir(folder->path()).entryList({"*.part*"}, QDir::Files | QDir::Hidden),
                 QStringList());
    }
    if (honourRange && !etagChanges && !cuts.isEmpty()) {
        // Each try after a cut asks for the rest, tied to the first answer's ETag. The network
        // layer's own repeat of the first request carries no Range, so look past it.
        const auto firstRanged =
            std::find_if(file.ranges.cbegin(), file.ranges.cend(),
                         [](const QByteArray &range) { return !range.isEmpty(); });
        QVERIFY2(firstRanged != file.ranges.cend(), file.ranges.join(" | ").constData());
        QCOMPARE(*firstRanged, "bytes=" + QByteArray::number(cuts.first()) + "-");
        QCOMPARE(file.ifRanges.at(firstRanged - file.ranges.cbegin()), QByteArray("\"v1\""));
    }
    if (!saved) {
        // Failed for good: the partial file and its record stay for the next start.
        QCOMPARE(readWholeBytes(partialPath()), PACKAGE.left(cuts.last()));
        const std::optional<ResumeRecord> record = ResumeRecord::load(recordPath());
        QVERIFY(record);
        QCOMPARE(record->bytesWritten, cuts.last());
        QCOMPARE(record->validator, QByteArray("\"v1\""));
        QCOMPARE(record->totalSize, PACKAGE.size());
        QCOMPARE(record->address, server->url("/packages/fonts.zip").toString());
    }
}

void TestDownloadResume::acrossRuns_data()
{
    QTest::addColumn<QString>("left"); // what the earlier run left
    QTest::addColumn<QByteArray>("etagNow");
    QTest::addColumn<bool>("continued");

    QTest::newRow("same file: continued") << "record" << QByteArray("\"v1\"") << true;
    QTest::newRow("file changed since: starts over") << "record" << QByteArray("\"v2\"") << false;
    QTest::newRow("record for another address") << "other address" << QByteArray("\"v1\"") << false;
    QTest::newRow("record older than 7 days") << "old" << QByteArray("\"v1\"") << false;
    QTest::newRow("partial file shorter than its record")
        << "short" << QByteArray("\"v1\"") << false;
    QTest::newRow("record that is not one") << "garbage" << QByteArray("\"v1\"") << false;
}

// The next start continues only its own partial file of the same address and the same
// version of the file; in every other case it starts over and still saves the exact package,
// signature checked over every byte.
void TestDownloadResume::acrossRuns()
{
    QFETCH(QString, left);
    QFETCH(QByteArray, etagNow);
    QFETCH(bool, continued);

    const qint64 cut = PACKAGE.size() * 6 / 10;
    {
        file.stopAt = cut;
        PackageTransfer firstRun;
        firstRun.setLimits(fast);
        QSignalSpy reports(&firstRun, &PackageTransfer::finished);
        start(firstRun);
        QVERIFY(reports.wait(PATIENCE_MS));
        QCOMPARE(savedPath(reports), QString());
    }
    // Late requests of the first run must not count for the next.
    QTest::qWait(300);
    QVERIFY(QFile::exists(partialPath()));
    std::optional<ResumeRecord> record = ResumeRecord::load(recordPath());
    QVERIFY(record);
    if (left == "other address") {
        record->address = server->url("/packages/other.zip").toString();
        QVERIFY(record->save(recordPath()));
    } else if (left == "old") {
        record->created = QDateTime::currentDateTimeUtc().addDays(-8);
        QVERIFY(record->save(recordPath()));
    } else if (left == "short") {
        QFile partial(partialPath());
        QVERIFY(partial.resize(record->bytesWritten - 10));
    } else if (left == "garbage") {
        QVERIFY(writeWholeFile(recordPath(), "{\"address\": 5}"));
    }

    file = packageFile();
    file.etag = etagNow;
    PackageTransfer nextRun;
    nextRun.setLimits(fast);
    QSignalSpy reports(&nextRun, &PackageTransfer::finished);
    QSignalSpy attempts(&nextRun, &PackageTransfer::attemptStarted);
    start(nextRun);
    // A continued download shows what it already has from its first moment.
    if (continued) {
        QCOMPARE(attempts.count(), 1);
        QCOMPARE(attempts.first().at(0).toLongLong(), record->bytesWritten);
        QCOMPARE(attempts.first().at(1).toLongLong(), PACKAGE.size());
    }
    QVERIFY(reports.wait(PATIENCE_MS));
    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(savedPath(reports), finalPath);
    QVERIFY(readWholeBytes(finalPath) == PACKAGE);
    QVERIFY(!file.ranges.isEmpty());
    if (continued) {
        QCOMPARE(file.ranges.first(), "bytes=" + QByteArray::number(cut) + "-");
        QCOMPARE(file.bodyBytesSent, PACKAGE.size() - cut);
    } else {
        QVERIFY2(file.bodyBytesSent >= PACKAGE.size(), file.ranges.join(" | ").constData());
    }
    QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden),
             (QStringList{".tolvar-saved", PACKAGE_NAME}));
}

// A server that sends a byte now and then would never run into the inactivity time-out; the
// speed floor ends that attempt, and the next one continues from what had arrived.
void TestDownloadResume::slowServer()
{
    file.trickleMsPerByte = 50;
    DownloadLimits floor = fast;
    floor.floorBytesPerSecond = 1024;
    floor.floorWindowMs = 1000;
    PackageTransfer transfer;
    transfer.setLimits(floor);
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    start(transfer);
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(savedPath(reports), folder->filePath(PACKAGE_NAME));
    QVERIFY(readWholeBytes(folder->filePath(PACKAGE_NAME)) == PACKAGE);
    QCOMPARE(file.ranges.size(), 2);
    QVERIFY2(file.ranges.at(1).startsWith("bytes="), file.ranges.at(1).constData());
}

void TestDownloadResume::hostileAnswers_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<int>("requests");    // what the transfer asks, retries and start-over included
    QTest::addColumn<QString>("warning"); // a warning the transfer must log

    // The first try and the three retries, no more.
    QTest::newRow("unasked 206 with a piece: a failed try each time")
        << Answer::UnaskedPiece << false << 4 << "unasked partial answer";
    QTest::newRow("unasked 206 with the whole file") << Answer::UnaskedWhole << true << 1 << "";
    QTest::newRow("unasked 206 naming the whole file, holding half")
        << Answer::UnaskedWholeCut << false << 4 << "unasked partial answer";
    QTest::newRow("encoded answer cut short")
        << Answer::DeflateCut << false << 1 << "encoded answer";
    QTest::newRow("206 of another Last-Modified: starts over")
        << Answer::OtherLastModified << true << 3 << "unexpected partial answer";
    QTest::newRow("declares more than a package may be")
        << Answer::DeclaresTooMuch << false << 1 << "larger than a package may be";
    QTest::newRow("chunked body without end")
        << Answer::EndlessChunked << false << 1 << "larger than a package may be";
    // The network layer shows nothing of a header until it is complete: the reason must not
    // claim that no data came. Qt 6.4 goes on reading the first answer's endless header after
    // that try is given up, and the retries' requests never reach this server meanwhile: it is
    // asked once, and the transfer still ends after its tries.
    QTest::newRow("header lines without end")
        << Answer::EndlessHeader << false << 4 << "header not complete within 300 ms";
}

// Whatever the answer, the transfer ends within its tries, asks for the file's own bytes, and
// never saves bytes from another offset, another version or an encoding as the package.
void TestDownloadResume::hostileAnswers()
{
    QFETCH(Answer, answer);
    QFETCH(bool, saved);
    QFETCH(int, requests);
    QFETCH(QString, warning);

    const qint64 size = PACKAGE.size();
    // Published anew: differs from the first version near its start, so a join of the two is
    // neither.
    QByteArray republished = PACKAGE;
    republished.replace(10, 8, "CHANGED!");
    const QByteArray firstDate = "Mon, 07 Dec 2026 10:00:00 GMT";
    const QByteArray laterDate = "Tue, 08 Dec 2026 10:00:00 GMT";
    // Far more than the bound this test sets, far less than a disk.
    constexpr qint64 endlessCap = 64 * 1024 * 1024;
    constexpr qint64 packageBound = 1024 * 1024;

    int asked = 0;
    QList<QByteArray> encodings;
    std::shared_ptr<qint64> endlessSent;
    server->route("/packages/fonts.zip", [&](const TestHttpServer::Request &request,
                                             QTcpSocket *socket) {
        ++asked;
        encodings.append(request.header("accept-encoding"));
        const QByteArray whole =
            "bytes 0-" + QByteArray::number(size - 1) + '/' + QByteArray::number(size);
        switch (answer) {
        case Answer::UnaskedPiece:
            TestHttpServer::respond(socket, 206, PACKAGE.mid(100, 100),
                                    {{"Content-Range", "bytes 100-199/" + QByteArray::number(size)},
                                     {"ETag", "\"v1\""}});
            return;
        case Answer::UnaskedWhole:
            TestHttpServer::respond(socket, 206, PACKAGE,
                                    {{"Content-Range", whole}, {"ETag", "\"v1\""}});
            return;
        case Answer::UnaskedWholeCut:
            TestHttpServer::respond(socket, 206, PACKAGE.left(size / 2),
                                    {{"Content-Range", whole}, {"ETag", "\"v1\""}});
            return;
        case Answer::DeflateCut: {
            const QByteArray encoded = qCompress(PACKAGE).mid(4); // a zlib stream
            TestHttpServer::respondTruncated(socket, encoded, encoded.size() / 3,
                                             {{"Content-Encoding", "deflate"}});
            return;
        }
        case Answer::OtherLastModified: {
            const QByteArray range = request.header("range");
            if (asked == 1) {
                TestHttpServer::respondTruncated(socket, PACKAGE, size / 2,
                                                 {{"Last-Modified", firstDate}});
            } else if (range.startsWith("bytes=")) {
                // If-Range ignored: the rest of the version published since.
                const qint64 from = range.mid(6, range.size() - 7).toLongLong();
                TestHttpServer::respond(socket, 206, republished.mid(from),
                                        {{"Content-Range", "bytes " + QByteArray::number(from) +
                                                               '-' + QByteArray::number(size - 1) +
                                                               '/' + QByteArray::number(size)},
                                         {"Last-Modified", laterDate}});
            } else {
                TestHttpServer::respond(socket, 200, republished, {{"Last-Modified", laterDate}});
            }
            return;
        }
        case Answer::DeclaresTooMuch:
            endlessSent = TestHttpServer::respondWithoutEnd(socket, 10000000000, endlessCap);
            return;
        case Answer::EndlessChunked:
            endlessSent = TestHttpServer::respondWithoutEnd(socket, -1, endlessCap);
            return;
        case Answer::EndlessHeader: {
            // Far more than the network layer reads within the time-out; then silence.
            socket->write(TestHttpServer::statusLine(200));
            const QByteArray lines =
                QByteArray("X-Fill: " + QByteArray(90, 'a') + "\r\n").repeated(64 * 1024 / 100);
            auto written = std::make_shared<qint64>(0);
            const auto feed = [socket, lines, written] {
                while (socket->state() == QAbstractSocket::ConnectedState &&
                       *written < 8 * 1024 * 1024 && socket->bytesToWrite() < 4 * lines.size()) {
                    socket->write(lines);
                    *written += lines.size();
                }
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, feed);
            feed();
            return;
        }
        }
    });

    PackageTransfer transfer;
    DownloadLimits limits = fast;
    limits.maximumPackageBytes = packageBound;
    if (answer != Answer::DeclaresTooMuch && answer != Answer::EndlessChunked)
        limits.maximumPackageBytes = DownloadLimits().maximumPackageBytes;
    if (answer == Answer::EndlessHeader) {
        limits.inactivityTimeoutMs = 300;
        QTest::failOnWarning(QRegularExpression("no data for"));
    }
    transfer.setLimits(limits);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    QSignalSpy tries(&transfer, &PackageTransfer::attemptStarted);
    start(transfer, false);
    QVERIFY2(reports.wait(PATIENCE_MS), qPrintable(QString("%1 requests").arg(asked)));
    QTest::qWait(200);
    QCOMPARE(reports.count(), 1);

    // A failed try is tried again up to the retries, and never more. On the wire the network
    // layer may repeat a request by itself when its connection closes under it (Qt sends a GET
    // again once the socket reports the close after the answer was taken), never more than once
    // per try; an endless header keeps the retries from reaching this server at all.
    QCOMPARE(tries.count(), requests);
    const int expectedOnTheWire = answer == Answer::EndlessHeader ? 1 : requests;
    QVERIFY2(asked >= expectedOnTheWire && asked <= 2 * requests,
             qPrintable(QString("%1 requests on the wire").arg(asked)));
    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(savedPath(reports), saved ? finalPath : QString());
    if (saved) {
        const QByteArray expected = answer == Answer::OtherLastModified ? republished : PACKAGE;
        QVERIFY(readWholeBytes(finalPath) == expected);
    } else {
        // Nothing kept that a later start could take for a part of the package.
        QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
    if (endlessSent) {
        // Stopped at the bound, not when the server gave up.
        QVERIFY2(*endlessSent < 16 * packageBound, qPrintable(QString::number(*endlessSent)));
    }
    for (const QByteArray &encoding : std::as_const(encodings))
        QCOMPARE(encoding, QByteArray("identity"));
}

void TestDownloadResume::linkPlantedAtThePartialName_data()
{
    QTest::addColumn<QString>("plant");
    QTest::addColumn<bool>("saved");

    // The name is taken by a folder when the transfer starts, so the partial file is made when
    // the first bytes arrive; by then a link to another file stands there.
    QTest::newRow("link planted while the request is out") << "symbolic" << false;
    // A second name of another file, with a record that vouches for its first bytes: continuing
    // it would cut that file and write the package into it.
    QTest::newRow("hard link with a record to continue") << "hard" << true;
}

// The download folder is anyone's: a link at the partial file's name never carries the package
// (or a cut) to the file it points at. The transfer then fails or saves a file of its own.
void TestDownloadResume::linkPlantedAtThePartialName()
{
#ifndef Q_OS_LINUX
    QSKIP("Linux only: links made with the system's calls, checked by the Linux open");
#else
    QFETCH(QString, plant);
    QFETCH(bool, saved);

    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString victim = outside.filePath("victim.txt");
    const QByteArray victimBytes = TestHttpServer::patternBytes(7, 300 * 1024);
    QVERIFY(writeWholeFile(victim, victimBytes));

    if (plant == "symbolic") {
        QVERIFY(QDir().mkpath(partialPath()));
        QVERIFY(writeWholeFile(recordPath(), "not a record"));
        server->route("/packages/fonts.zip",
                      [this, victim](const TestHttpServer::Request &request, QTcpSocket *socket) {
                          QDir(partialPath()).removeRecursively();
                          QFile::link(victim, partialPath());
                          serveRanged(&file, request, socket);
                      });
    } else {
        QVERIFY(::link(QFile::encodeName(victim).constData(),
                       QFile::encodeName(partialPath()).constData()) == 0);
        ResumeRecord record;
        record.address = server->url("/packages/fonts.zip").toString();
        record.validator = file.etag;
        record.validatorIsEtag = true;
        record.bytesWritten = 1000;
        record.totalSize = PACKAGE.size();
        record.created = QDateTime::currentDateTimeUtc();
        QVERIFY(record.save(recordPath()));
    }

    PackageTransfer transfer;
    transfer.setLimits(fast);
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    start(transfer);
    QVERIFY(reports.wait(PATIENCE_MS));

    QVERIFY(readWholeBytes(victim) == victimBytes);
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"victim.txt"});
    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(savedPath(reports), saved ? finalPath : QString());
    if (saved) {
        QVERIFY(readWholeBytes(finalPath) == PACKAGE);
        QCOMPARE(QFileInfo(finalPath).isSymLink(), false);
    }
#endif
}

QTEST_GUILESS_MAIN(TestDownloadResume)
#include "tst_downloadresume.moc"
