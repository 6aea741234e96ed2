// Downloads over a network that breaks: a transfer that breaks off is tried again from the
// bytes already on disk (Range with If-Range), a transfer that fails for good leaves its partial
// file with a record that the next start continues from, and whatever happens the saved package
// is exactly the server's file and its signature is checked over all of it. The servers run on
// 127.0.0.1 in this process and count what they send.
#include "boxanswerer.h"
#include "downloader.h"
#include "downloadtexts.h"
#include "packagesigning.h"
#include "patience.h"
#include "resumerecord.h"
#include "testhttpserver.h"
#include "wholefile.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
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

// One file served the way standard web servers serve it (Accept-Ranges, ETag, 206 with
// Content-Range, 416, If-Range), with faults to order: connections cut at given offsets, 5xx
// answers, Range ignored, a slow trickle.
struct RangedFile
{
    QByteArray body = PACKAGE;
    QByteArray etag = "\"v1\"";
    bool honourRange = true;
    QList<qint64> cuts;       // the next answer that passes the first offset ends there
    qint64 stopAt = -1;       // every answer ends there
    int failuresFirst = 0;    // answer 503 this many times first
    int failuresOnRange = 0;  // answer 503 this many times to a request for a range
    int trickleMsPerByte = 0; // the first answer sends one byte per this many ms
    qint64 bodyBytesSent = 0;
    QList<QByteArray> ranges; // the Range header of every request ("" when none)
    QList<qint64> sentPerRequest;
    QList<QByteArray> ifRanges;
};

void serveRanged(RangedFile *file, const TestHttpServer::Request &request, QTcpSocket *socket)
{
    file->ranges.append(request.header("range"));
    file->sentPerRequest.append(0);
    file->ifRanges.append(request.header("if-range"));
    if (file->failuresFirst > 0) {
        --file->failuresFirst;
        TestHttpServer::respond(socket, 503, "busy\n");
        return;
    }
    if (file->failuresOnRange > 0 && !request.header("range").isEmpty()) {
        --file->failuresOnRange;
        TestHttpServer::respond(socket, 503, "busy\n");
        return;
    }
    const qint64 size = file->body.size();
    const QByteArray ifRange = request.header("if-range");
    const bool validatorMatches = ifRange.isEmpty() || ifRange == file->etag;
    qint64 start = 0;
    const QByteArray head =
        TestHttpServer::rangeHead(socket, request.header("range"),
                                  file->honourRange && validatorMatches, size, file->etag, &start);
    if (head.isEmpty())
        return;
    socket->write(head);

    if (file->trickleMsPerByte > 0) {
        const int pause = file->trickleMsPerByte;
        file->trickleMsPerByte = 0;
        auto *timer = new QTimer(socket);
        auto at = std::make_shared<qint64>(start);
        QObject::connect(timer, &QTimer::timeout, socket, [file, socket, at] {
            socket->write(file->body.mid(*at, 1));
            ++*at;
            ++file->bodyBytesSent;
        });
        timer->start(pause);
        return;
    }
    qint64 end = size;
    if (!file->cuts.isEmpty() && file->cuts.first() > start && file->cuts.first() < size)
        end = file->cuts.takeFirst();
    if (file->stopAt >= 0)
        end = qMax(start, file->stopAt);
    socket->write(file->body.mid(start, end - start));
    file->bodyBytesSent += end - start;
    file->sentPerRequest.last() = end - start;
    socket->flush();
    socket->disconnectFromHost();
}

// The body bytes served to the downloader's own requests. Qt's network layer sometimes sends a
// request again by itself when the server closes the connection, even after the answer reached
// the downloader; such a repeat follows its original straight away and its answer is dropped.
qint64 servedToTries(const RangedFile &file)
{
    qint64 served = 0;
    for (qsizetype i = 0; i < file.ranges.size(); ++i) {
        if (i == 0 || file.ranges.at(i) != file.ranges.at(i - 1))
            served += file.sentPerRequest.at(i);
    }
    return served;
}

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
    void stopDuringThePause();
    void slowServer();
    void hostileAnswers_data();
    void hostileAnswers();
    void retriesKeepTheirProgress();
    void linkPlantedAtThePartialName_data();
    void linkPlantedAtThePartialName();

private:
    void prepare(Downloader &downloader, bool signedPackage = true);
    QString partialPath() const { return folder->filePath(PACKAGE_NAME + ".part"); }
    QString recordPath() const { return ResumeRecord::pathFor(partialPath()); }

    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TestHttpServer> server;
    RangedFile file;
    DownloadLimits fast;
};

void TestDownloadResume::initTestCase()
{
    QApplication::setQuitOnLastWindowClosed(false);
    fast.retryPausesMs = {10, 20, 40};
}

void TestDownloadResume::init()
{
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());
    server = std::make_unique<TestHttpServer>();
    QVERIFY(server->listen());
    file = RangedFile();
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

void TestDownloadResume::prepare(Downloader &downloader, bool signedPackage)
{
    downloader.setLimits(fast);
    downloader.setDownloadDir(folder->path());
    downloader.setUseCustomInstallProcedures(true);
    downloader.setUrlId(QStringLiteral("module-url"));
    downloader.setFileName(PACKAGE_NAME);
    if (signedPackage) {
        downloader.setPackageExpectation(
            {PackageSigning::publicKey("vendor"), MODULE_KEY, VERSION,
             PackageSigning::sign("vendor", MODULE_KEY, VERSION, file.body)});
    }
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
    Downloader downloader;
    prepare(downloader);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    if (etagChanges) {
        // The file is published anew (the same bytes here) right after the first answer.
        server->route("/packages/fonts.zip",
                      [this](const TestHttpServer::Request &request, QTcpSocket *socket) {
                          serveRanged(&file, request, socket);
                          file.etag = "\"v2\"";
                      });
    }
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QVERIFY(reports.wait(PATIENCE_MS));
    QTest::qWait(100);
    QCOMPARE(reports.count(), 1);

    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(reports.first().at(1).toString(), saved ? finalPath : QString());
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
        Downloader firstRun;
        prepare(firstRun);
        QSignalSpy reports(&firstRun, &Downloader::downloadFinished);
        firstRun.startDownload(server->url("/packages/fonts.zip"));
        QVERIFY(reports.wait(PATIENCE_MS));
        QCOMPARE(reports.first().at(1).toString(), QString());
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

    file = RangedFile();
    file.etag = etagNow;
    Downloader nextRun;
    prepare(nextRun);
    QSignalSpy reports(&nextRun, &Downloader::downloadFinished);
    nextRun.startDownload(server->url("/packages/fonts.zip"));
    // A continued download shows what it already has from its first moment.
    if (continued) {
        const auto *bar = nextRun.findChild<QProgressBar *>("progressBar");
        const auto *label = nextRun.findChild<QLabel *>("downloadLabel");
        QVERIFY(bar && label);
        QCOMPARE(bar->value(),
                 DownloadTexts::progressPercent(record->bytesWritten, PACKAGE.size()));
        QCOMPARE(label->text(),
                 DownloadTexts::sizesStatusText(record->bytesWritten, PACKAGE.size()));
    }
    QVERIFY(reports.wait(PATIENCE_MS));
    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(reports.first().at(1).toString(), finalPath);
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

// The stop button works between two tries as well: confirmed, the transfer is reported once and
// nothing of it is left.
void TestDownloadResume::stopDuringThePause()
{
    file.cuts = {PACKAGE.size() / 2};
    DownloadLimits slow = fast;
    slow.retryPausesMs = {60000};
    Downloader downloader;
    prepare(downloader);
    downloader.setLimits(slow);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QTRY_COMPARE_WITH_TIMEOUT(file.ranges.size(), 1, PATIENCE_MS);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(partialPath()).size(), PACKAGE.size() / 2, PATIENCE_MS);
    QTest::qWait(200);
    QCOMPARE(reports.count(), 0);

    BoxAnswerer answerer({[](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        box->button(QMessageBox::Yes)->click();
    }});
    downloader.findChild<QPushButton *>("stopButton")->click();
    QCOMPARE(answerer.count, 1);
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(1).toString(), QString());
    QVERIFY(!downloader.isVisible());
    QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    QTest::qWait(200);
    QCOMPARE(file.ranges.size(), 1);
    QCOMPARE(reports.count(), 1);
}

// A server that sends a byte now and then would never run into the inactivity time-out; the
// speed floor ends that attempt, and the next one continues from what had arrived.
void TestDownloadResume::slowServer()
{
    file.trickleMsPerByte = 50;
    DownloadLimits floor = fast;
    floor.floorBytesPerSecond = 1024;
    floor.floorWindowMs = 1000;
    Downloader downloader;
    prepare(downloader);
    downloader.setLimits(floor);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.first().at(1).toString(), folder->filePath(PACKAGE_NAME));
    QVERIFY(readWholeBytes(folder->filePath(PACKAGE_NAME)) == PACKAGE);
    QCOMPARE(file.ranges.size(), 2);
    QVERIFY2(file.ranges.at(1).startsWith("bytes="), file.ranges.at(1).constData());
}

void TestDownloadResume::hostileAnswers_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<int>("requests");    // what the server is asked, retries included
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
        << Answer::EndlessHeader << false << 1 << "header not complete within 300 ms";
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

    Downloader downloader;
    prepare(downloader, false);
    DownloadLimits limits = fast;
    limits.maximumPackageBytes = packageBound;
    if (answer != Answer::DeclaresTooMuch && answer != Answer::EndlessChunked)
        limits.maximumPackageBytes = DownloadLimits().maximumPackageBytes;
    if (answer == Answer::EndlessHeader) {
        limits.inactivityTimeoutMs = 300;
        QTest::failOnWarning(QRegularExpression("no data for"));
    }
    downloader.setLimits(limits);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QVERIFY2(reports.wait(PATIENCE_MS), qPrintable(QString("%1 requests").arg(asked)));
    QTest::qWait(200);
    QCOMPARE(reports.count(), 1);

    // A failed try is tried again up to the retries, and never more.
    QCOMPARE(asked, requests);
    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(reports.first().at(1).toString(), saved ? finalPath : QString());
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

// Each try after a break shows the bytes already on disk from its first moment: the bar never
// goes back, and the label never returns to the text of a fresh start.
void TestDownloadResume::retriesKeepTheirProgress()
{
    const qint64 size = PACKAGE.size();
    file.cuts = {size * 4 / 10, size * 7 / 10};
    Downloader downloader;
    prepare(downloader);
    auto *bar = downloader.findChild<QProgressBar *>("progressBar");
    auto *label = downloader.findChild<QLabel *>("downloadLabel");
    QVERIFY(bar && label);
    QList<int> values;
    connect(bar, &QProgressBar::valueChanged, bar, [&values](int value) { values.append(value); });
    // What the window shows when each request reaches the server.
    QList<QPair<int, QString>> shownAtRequest;
    server->route("/packages/fonts.zip",
                  [&](const TestHttpServer::Request &request, QTcpSocket *socket) {
                      shownAtRequest.append({bar->value(), label->text()});
                      serveRanged(&file, request, socket);
                  });
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.first().at(1).toString(), folder->filePath(PACKAGE_NAME));

    // Qt may send a request again by itself when its connection closes under it; what counts
    // is the ranges asked for, in order, and what the window showed at each.
    QByteArrayList asked;
    for (const QByteArray &range : std::as_const(file.ranges)) {
        if (asked.isEmpty() || asked.last() != range)
            asked.append(range);
    }
    const QByteArrayList expected = {QByteArray(),
                                     "bytes=" + QByteArray::number(size * 4 / 10) + "-",
                                     "bytes=" + QByteArray::number(size * 7 / 10) + "-"};
    QCOMPARE(asked, expected);
    for (qsizetype i = 1; i < file.ranges.size(); ++i) {
        if (file.ranges.at(i) == file.ranges.at(i - 1))
            continue; // the network layer's repeat, sent whenever it likes
        const qint64 had = file.ranges.at(i).mid(6).chopped(1).toLongLong();
        QCOMPARE(shownAtRequest.at(i).first, DownloadTexts::progressPercent(had, size));
        QCOMPARE(shownAtRequest.at(i).second, DownloadTexts::sizesStatusText(had, size));
    }
    for (qsizetype i = 1; i < values.size(); ++i)
        QVERIFY2(values.at(i) >= values.at(i - 1), qPrintable(QString::number(i)));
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

    Downloader downloader;
    prepare(downloader);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QVERIFY(reports.wait(PATIENCE_MS));

    QVERIFY(readWholeBytes(victim) == victimBytes);
    QCOMPARE(QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"victim.txt"});
    const QString finalPath = folder->filePath(PACKAGE_NAME);
    QCOMPARE(reports.first().at(1).toString(), saved ? finalPath : QString());
    if (saved) {
        QVERIFY(readWholeBytes(finalPath) == PACKAGE);
        QCOMPARE(QFileInfo(finalPath).isSymLink(), false);
    }
#endif
}

QTEST_MAIN(TestDownloadResume)
#include "tst_downloadresume.moc"
