// Downloads over a network that breaks: a transfer that breaks off is tried again from the
// bytes already on disk (Range with If-Range), a transfer that fails for good leaves its partial
// file with a record that the next start continues from, and whatever happens the saved package
// is exactly the server's file and its signature is checked over all of it. The servers run on
// 127.0.0.1 in this process and count what they send.
#include "Downloader.h"
#include "ResumeRecord.h"
#include "packagesigning.h"
#include "patience.h"
#include "testhttpserver.h"
#include "wholefile.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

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
    QList<QByteArray> ifRanges;
};

void serveRanged(RangedFile *file, const TestHttpServer::Request &request, QTcpSocket *socket)
{
    file->ranges.append(request.header("range"));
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
    socket->flush();
    socket->disconnectFromHost();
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
    void stopDuringThePause();
    void slowServer();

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
    QVERIFY2(file.bodyBytesSent <= qint64(maximumServed * PACKAGE.size()),
             qPrintable(QString::number(double(file.bodyBytesSent) / PACKAGE.size())));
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

    QTimer::singleShot(50, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        box->button(QMessageBox::Yes)->click();
    });
    downloader.findChild<QPushButton *>("stopButton")->click();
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

QTEST_MAIN(TestDownloadResume)
#include "tst_downloadresume.moc"
