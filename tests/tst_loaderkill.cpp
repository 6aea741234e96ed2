// The real loader killed without warning (SIGKILL; on Windows TerminateProcess) at points of a run,
// then what it left behind inspected and a normal run started on top of it: a kill must never tear
// the version ledger, record a module whose package was not completely unpacked, or leave a partial
// download that passes for a package.
#include "loaderfixture.h"
#include "moduleservice.h"
#include "patience.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace {

const QString loaderProgram = QStringLiteral(TOLVAR_E2E_LOADER);
// Built with the public key of the tests' "vendor" key pair: it installs only what is signed.
const QString signedLoaderProgram = QStringLiteral(TOLVAR_E2E_SIGNED_LOADER);

// The large package of the resume cases: this many entries of random bytes, so that the
// archive is about as large as what it holds.
constexpr int LARGE_ENTRY_COUNT = 4;
constexpr int LARGE_ENTRY_SIZE = 1024 * 1024;
// While throttled, the package goes out in pieces of this size at this interval (200 KiB/s):
// slow enough to kill the loader with half of it on disk, and slow enough that the second or
// so of transfer a kill may cost (what arrived after the resume record was last saved) stays
// well inside the bound even when a busy machine holds the loader up for seconds.
constexpr qint64 THROTTLED_PIECE = 8 * 1024;
constexpr int PIECE_INTERVAL_MS = 40;

// Many files, so that unpacking takes long enough for a kill to land in the middle of it.
constexpr int bigModuleFileCount = 2000;

enum class KillPoint
{
    Download, // the fonts package is half sent and the service holds the rest back
    Unpack,   // the fonts package is being unpacked beside the modules
    Journal,  // the journal of the fonts install is written: the moves are next or under way
    Recorded, // the fonts files are in place, their journal waits for the ledger
    Finish,   // the last package has been unpacked: the ledger and the marker are next
};

struct Module
{
    QString key;
    QString version;
    QList<TestZipEntry> entries;
    QByteArray package = {}; // built once: an archive carries its creation time
    QString fileName() const { return key + '-' + version + ".zip"; }
};

QList<Module> makeModules()
{
    QList<TestZipEntry> fonts;
    for (int i = 0; i < bigModuleFileCount; ++i)
        fonts.append({QStringLiteral("fonts/glyphs/%1/g%2.bin").arg(i / 100).arg(i),
                      TestHttpServer::patternBytes(i * 517, 700)});
    return {
        {"winx64", "1.2", {recordingLauncherEntry(), {"winx64/ic_launcher.png", "icon"}}},
        {"jetrt", "2.0", {{"jetrt/libXAWT15008144.dll", "runtime"}, {"jetrt/lib/rt.txt", "rt"}}},
        {"fonts", "1.0", fonts},
        {"sound", "1.0", {{"sound/data.txt", "sound"}}},
        {"copys", "1.0", {{"copys/data.txt", "copys"}}},
        {"ui", "1.0", {{"ui/data.txt", "ui"}}},
        {"svg", "1.0", {{"svg/data.txt", "svg"}}},
    };
}

const QList<Module> &publishedModules()
{
    static const QList<Module> modules = [] {
        QList<Module> built = makeModules();
        for (Module &module : built)
            module.package = makeTestZip(module.entries);
        return built;
    }();
    return modules;
}

void publishAll(ModuleService &service)
{
    service.publishVersionOnly("loader", "1.0.7");
    service.publishVersionOnly("core", "2.0");
    for (const Module &module : publishedModules())
        service.publishRaw(module.key, module.version, module.package, module.fileName());
}

// What an earlier installation recorded; its module folders have since gone, so every
// module is fetched again without asking.
const QString oldLedger = "loader,1.0.7\nwinx64,1.0\njetrt,1.0\ncore,1.0\nfonts,0.9\n"
                          "sound,0.9\ncopys,0.9\nui,0.9\nsvg,0.9\n";
const QString newLedger = "loader,1.0.7\nwinx64,1.2\njetrt,2.0\ncore,2.0\nfonts,1.0\n"
                          "sound,1.0\ncopys,1.0\nui,1.0\nsvg,1.0\n";

// The entries of `module` that are missing from the module folder or differ from the package.
QStringList incompleteEntries(const QString &userModulePath, const Module &module)
{
    QStringList wrong;
    for (const TestZipEntry &entry : module.entries) {
        QFile file(userModulePath + '/' + entry.name);
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != entry.data)
            wrong.append(entry.name);
    }
    return wrong;
}

QList<TestZipEntry> largeFontsEntries(quint32 seed)
{
    QRandomGenerator random(seed);
    QList<TestZipEntry> entries;
    for (int i = 0; i < LARGE_ENTRY_COUNT; ++i) {
        QByteArray data(LARGE_ENTRY_SIZE, Qt::Uninitialized);
        random.fillRange(reinterpret_cast<quint32 *>(data.data()), data.size() / 4);
        entries.append({QStringLiteral("fonts/large%1.bin").arg(i), data});
    }
    return entries;
}

// The package of one module as a web server serves a file: with its ETag, a 206 answer when a
// Range's If-Range still names the file, the whole file otherwise. While `throttled` it goes
// out slowly; every body byte handed to the network is counted.
struct ServedPackage
{
    QByteArray body;
    QByteArray etag = "\"v1\"";
    bool throttled = true;
    qint64 bodyBytesSent = 0;
    QList<QByteArray> ranges; // the Range header of every request ("" when none)
    QList<QByteArray> ifRanges;
};

void servePackage(ServedPackage *file, const TestHttpServer::Request &request, QTcpSocket *socket)
{
    const QByteArray range = request.header("range");
    const QByteArray ifRange = request.header("if-range");
    file->ranges.append(range);
    file->ifRanges.append(ifRange);
    const qint64 size = file->body.size();
    qint64 start = 0;
    const QByteArray head = TestHttpServer::rangeHead(
        socket, range, ifRange.isEmpty() || ifRange == file->etag, size, file->etag, &start);
    if (head.isEmpty())
        return;
    socket->write(head);
    auto at = std::make_shared<qint64>(start);
    auto *pump = new QTimer(socket);
    QObject::connect(pump, &QTimer::timeout, socket, [file, socket, at, pump, size] {
        if (socket->state() != QAbstractSocket::ConnectedState) {
            pump->stop();
            return;
        }
        // Nothing more while the last piece still waits to go out: a loader that is held up
        // must not find a heap of bytes counted as sent but never received.
        if (file->throttled && socket->bytesToWrite() > 0)
            return;
        const qint64 piece = file->throttled ? THROTTLED_PIECE : size - *at;
        const qint64 written = socket->write(file->body.constData() + *at, qMin(piece, size - *at));
        if (written > 0) {
            *at += written;
            file->bodyBytesSent += written;
        }
        if (*at >= size) {
            pump->stop();
            socket->disconnectFromHost();
        }
    });
    pump->start(file->throttled ? PIECE_INTERVAL_MS : 0);
}

} // namespace

Q_DECLARE_METATYPE(KillPoint)

class TestLoaderKill : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void killedRunLeavesWholeStateAndNextRunCompletes_data();
    void killedRunLeavesWholeStateAndNextRunCompletes();
    void killedDownloadContinuesAtNextStart_data();
    void killedDownloadContinuesAtNextStart();

private:
    void startLoader(QProcess &loader);
    void killLoader(QProcess &loader);
    void inspectWhatWasLeft(const QString &ledgerBefore);
    void startWithoutService();
    void runToCompletion();

    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestLoaderKill::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    paths = std::make_unique<LoaderPaths>(home->path());
}

void TestLoaderKill::startLoader(QProcess &loader)
{
    QVERIFY(startLoaderProcess(loader, loaderProgram, *paths));
}

// A loader that has already ended (a "finishing" row whose delay outlasted the run) has nothing
// left to kill, and waiting for it to finish again would report a failure.
void TestLoaderKill::killLoader(QProcess &loader)
{
    if (loader.state() == QProcess::NotRunning)
        return;
    loader.kill(); // SIGKILL, TerminateProcess on Windows: no handler, no clean-up
    QVERIFY(loader.waitForFinished(PATIENCE_MS));
}

void TestLoaderKill::killedRunLeavesWholeStateAndNextRunCompletes_data()
{
    QTest::addColumn<KillPoint>("point");
    QTest::addColumn<int>("delayMs"); // after the point is reached
    QTest::addColumn<bool>("hadLedger");

    for (const bool hadLedger : {false, true}) {
        const char *start = hadLedger ? "earlier install" : "first start";
        QTest::addRow("%s: mid-download", start) << KillPoint::Download << 0 << hadLedger;
        for (const int delay : {0, 5, 40})
            QTest::addRow("%s: unpacking +%d ms", start, delay)
                << KillPoint::Unpack << delay << hadLedger;
        for (const int delay : {0, 1, 3})
            QTest::addRow("%s: journal written +%d ms", start, delay)
                << KillPoint::Journal << delay << hadLedger;
        QTest::addRow("%s: moved, ledger not yet written", start)
            << KillPoint::Recorded << 0 << hadLedger;
    }
    // The ledger and the marker are written within a few milliseconds of the last unpack:
    // a sweep of delays lands before, between and after the two writes.
    for (const int delay : {0, 1, 2, 4, 8, 20})
        QTest::addRow("earlier install: finishing +%d ms", delay)
            << KillPoint::Finish << delay << true;
}

void TestLoaderKill::killedRunLeavesWholeStateAndNextRunCompletes()
{
    QFETCH(KillPoint, point);
    QFETCH(int, delayMs);
    QFETCH(bool, hadLedger);

    if (hadLedger)
        QVERIFY(writeWholeFile(paths->ledgerPath(), oldLedger.toUtf8()));
    const QString ledgerBefore = hadLedger ? oldLedger : QString();

    {
        ModuleService service;
        QVERIFY(service.listen());
        publishAll(service);

        const QString fontsPackage = "fonts-1.0.zip";
        const QString fontsInstall = paths->userModulePath + "/.tolvar-staging/fonts";
        const QString fontsStaged = fontsInstall + "/files/fonts";
        const QString lastFolder = paths->userModulePath + "/svg";
        QList<QTcpSocket *> heldBack;
        if (point == KillPoint::Download) {
            const QByteArray package = publishedModules().at(2).package;
            service.http().route("/packages/" + fontsPackage, [&heldBack, package](
                                                                  const TestHttpServer::Request &,
                                                                  QTcpSocket *socket) {
                socket->write(TestHttpServer::statusLine(200));
                socket->write("Content-Length: " + QByteArray::number(package.size()) + "\r\n\r\n");
                socket->write(package.left(package.size() / 2));
                heldBack.append(socket);
            });
        }

        QProcess loader;
        startLoader(loader);
        if (QTest::currentTestFailed())
            return;

        bool reached = false;
        switch (point) {
        case KillPoint::Download: {
            const QString partial = paths->downloadPath + '/' + fontsPackage + ".part";
            reached = serveEventsUntil([&] { return QFileInfo(partial).size() > 0; }, PATIENCE_MS);
            break;
        }
        case KillPoint::Journal:
            reached = serveEventsUntil([&] { return QFileInfo::exists(fontsInstall + "/journal"); },
                                       PATIENCE_MS);
            break;
        case KillPoint::Unpack:
            // Unpacked into the staging folder; the fonts folder appears only when complete.
            reached = serveEventsUntil([&] { return QFileInfo::exists(fontsStaged); }, PATIENCE_MS);
            break;
        case KillPoint::Recorded:
            reached = serveEventsUntil(
                [&] {
                    return QFileInfo::exists(fontsInstall + "/journal") &&
                           !QFileInfo::exists(fontsInstall + "/files");
                },
                PATIENCE_MS);
            break;
        case KillPoint::Finish:
            reached = serveEventsUntil([&] { return QFileInfo::exists(lastFolder); }, PATIENCE_MS);
            break;
        }
        if (delayMs > 0)
            serveEventsUntil([] { return false; }, delayMs);
        const bool stillRunning = loader.state() != QProcess::NotRunning;
        killLoader(loader);
        QVERIFY2(reached, qPrintable(QString::fromUtf8(loader.readAll())));
        // Where a delay follows the point, a fast machine may finish the whole run within it:
        // what is left must then be the finished state, which the checks below accept as they
        // do after the finishing rows. The rows without a delay pin the kill inside the stage.
        QVERIFY2(stillRunning || point == KillPoint::Finish || delayMs > 0,
                 "the loader ended before the kill point was reached");
        if (point == KillPoint::Unpack && delayMs == 0) {
            // The kill must have landed inside the unpacking for this row to mean anything.
            QVERIFY2(filesBelow(fontsStaged).size() < bigModuleFileCount,
                     "unpacking finished before the kill; the package is too small");
        }
        for (QTcpSocket *socket : heldBack)
            socket->abort();
    }

    inspectWhatWasLeft(ledgerBefore);
    if (QTest::currentTestFailed())
        return;
    startWithoutService();
    if (QTest::currentTestFailed())
        return;
    runToCompletion();
}

void TestLoaderKill::killedDownloadContinuesAtNextStart_data()
{
    QTest::addColumn<bool>("republished");     // the package changed between the two runs
    QTest::addColumn<double>("maximumServed"); // over both runs, times the package

    QTest::newRow("same file: continued where the kill left it") << false << 1.25;
    QTest::newRow("published anew (new ETag): starts over") << true << 1.75;
}

// A loader killed with half of a large package on disk asks the next start for the rest only,
// tied to the file it has the first half of, and the package it installs is checked against its
// signature over every byte, those of the killed run included. When the file has changed in the
// meantime the whole new file is fetched and installed.
void TestLoaderKill::killedDownloadContinuesAtNextStart()
{
    QFETCH(bool, republished);
    QFETCH(double, maximumServed);

    ModuleService service;
    QVERIFY(service.listen());
    service.signWith("vendor");
    publishAll(service);
    const QString fontsPackage = "fonts-1.0.zip";
    const QList<TestZipEntry> firstEntries = largeFontsEntries(1);
    ServedPackage file;
    file.body = makeTestZip(firstEntries);
    const qint64 size = file.body.size();
    QVERIFY(size > LARGE_ENTRY_COUNT * qint64(LARGE_ENTRY_SIZE));
    const auto serve = [&service, &file, fontsPackage] {
        service.publishRaw("fonts", "1.0", file.body, fontsPackage);
        service.http().route("/packages/" + fontsPackage,
                             [&file](const TestHttpServer::Request &request, QTcpSocket *socket) {
                                 servePackage(&file, request, socket);
                             });
    };
    serve();

    const QString partial = paths->downloadPath + '/' + fontsPackage + ".part";
    qint64 onDisk = 0;
    {
        QProcess loader;
        QVERIFY(startLoaderProcess(loader, signedLoaderProgram, *paths));
        const bool halfway =
            serveEventsUntil([&] { return QFileInfo(partial).size() >= size / 2; }, 120000);
        const bool stillRunning = loader.state() != QProcess::NotRunning;
        killLoader(loader);
        onDisk = QFileInfo(partial).size();
        QVERIFY2(halfway && stillRunning, qPrintable(QString::fromUtf8(loader.readAll())));
    }
    // What the killed run left: its partial file and the record that makes it continuable.
    QVERIFY(QFileInfo::exists(partial + ".tolvar-resume"));
    QCOMPARE(file.ranges, QList<QByteArray>{QByteArray()});
    const qint64 servedBeforeKill = file.bodyBytesSent;
    const int firstRunRequests = int(file.ranges.size());

    QList<TestZipEntry> installedEntries = firstEntries;
    file.throttled = false;
    if (republished) {
        installedEntries = largeFontsEntries(2);
        file.body = makeTestZip(installedEntries);
        file.etag = "\"v2\"";
        serve();
    }

    const LoaderRunResult run = runLoaderProcess(signedLoaderProgram, *paths, {}, 120000);
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0,
             qPrintable(run.log));

    // The next start asked for the rest of what it had, tied to the ETag of the first answer.
    QVERIFY2(file.ranges.size() > firstRunRequests, qPrintable(run.log));
    const QByteArray range = file.ranges.at(firstRunRequests);
    QVERIFY2(range.startsWith("bytes=") && range.endsWith('-'), range.constData());
    const qint64 from = range.mid(6, range.size() - 7).toLongLong();
    QVERIFY2(from > 0 && from <= onDisk, range.constData());
    QCOMPARE(file.ifRanges.at(firstRunRequests), QByteArray("\"v1\""));

    const double served = double(file.bodyBytesSent) / double(file.body.size());
    qInfo("served %lld bytes before the kill, %lld in all: %.3f times the package",
          servedBeforeKill, file.bodyBytesSent, served);
    QVERIFY2(served <= maximumServed, qPrintable(QString::number(served)));
    if (republished)
        QVERIFY(file.bodyBytesSent - servedBeforeKill >= file.body.size());

    // Installed, signature checked (the loader holds the vendor's key), recorded, launched.
    QCOMPARE(readWholeFile(paths->ledgerPath()), newLedger);
    Module fonts{"fonts", "1.0", installedEntries};
    const QStringList wrong = incompleteEntries(paths->userModulePath, fonts);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(", ") + '\n' + run.log));
    QStringList left = filesBelow(paths->downloadPath);
    left.removeAll(QStringLiteral(".tolvar-saved"));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
}

void TestLoaderKill::startWithoutService()
{
    // Nothing answers: the start only finishes what the killed run left and launches. The
    // start-failure marker would drop the runtime here; it is set aside and put back for the
    // run after this one.
    const QString marker = readWholeFile(paths->markerPath());
    const bool markerBefore = QFileInfo::exists(paths->markerPath());
    QFile::remove(paths->markerPath());
    const LoaderRunResult run = runLoaderProcess(loaderProgram, *paths, {}, PATIENCE_MS);
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0,
             qPrintable(run.log));

    // Every module is whole in its old form (here: absent) or its new one, and the ledger
    // records the new version exactly for the modules that have it.
    const QHash<QString, QString> recorded = ledgerVersions(readWholeFile(paths->ledgerPath()));
    for (const Module &module : publishedModules()) {
        const bool whole = incompleteEntries(paths->userModulePath, module).isEmpty();
        const bool absent = !QFileInfo::exists(paths->userModulePath + '/' + module.key);
        QVERIFY2(whole || absent, qPrintable(module.key + " is neither old nor new"));
        QVERIFY2(whole == (recorded.value(module.key) == module.version),
                 qPrintable(module.key + " recorded at " + recorded.value(module.key)));
    }
    // The core library is recorded with the runtime install that carries it.
    QCOMPARE(recorded.value("core"), recorded.value("jetrt"));
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/.tolvar-staging"));
    QFile::remove(paths->markerPath());
    if (markerBefore)
        QVERIFY(writeWholeFile(paths->markerPath(), marker.toUtf8()));
}

void TestLoaderKill::inspectWhatWasLeft(const QString &ledgerBefore)
{
    // The ledger is whole: absent or its old text when the kill came first, else its new text.
    const QString ledger = readWholeFile(paths->ledgerPath());
    if (QFileInfo::exists(paths->ledgerPath())) {
        QVERIFY2(ledger == newLedger || (!ledgerBefore.isEmpty() && ledger == ledgerBefore),
                 qPrintable(ledger));
    } else {
        QVERIFY(ledgerBefore.isEmpty());
    }

    // The start-failure marker is armed whole or not at all.
    if (QFileInfo::exists(paths->markerPath()))
        QCOMPARE(readWholeFile(paths->markerPath()), QString("first"));

    // A module recorded at its new version holds every file of its package.
    const QHash<QString, QString> recorded = ledgerVersions(ledger);
    for (const Module &module : publishedModules()) {
        if (recorded.value(module.key) != module.version)
            continue;
        const QStringList wrong = incompleteEntries(paths->userModulePath, module);
        QVERIFY2(wrong.isEmpty(), qPrintable(module.key + ": " + wrong.mid(0, 5).join(", ")));
    }

    // Whatever sits in the download folder under a package's name is that whole package.
    for (const QString &file : filesBelow(paths->downloadPath)) {
        // A partial file, its resume record, the record of saved packages, and the temporary
        // file of a record's save that the kill cut short (its name plus a random suffix): none
        // passes for a package.
        if (file.endsWith(".part") || file.contains(".part.tolvar-resume") ||
            file.startsWith(".tolvar-saved"))
            continue;
        QFile saved(paths->downloadPath + '/' + file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        bool whole = false;
        for (const Module &module : publishedModules()) {
            if (file == module.fileName())
                whole = bytes == module.package;
        }
        QVERIFY2(whole, qPrintable(file));
    }
}

void TestLoaderKill::runToCompletion()
{
    ModuleService service;
    QVERIFY(service.listen());
    publishAll(service);

    // A loader that asks a question nobody can answer here never ends: the bound is generous
    // for a normal run and fails such a run with its log.
    const LoaderRunResult run = runLoaderProcess(loaderProgram, *paths, {}, PATIENCE_MS);
    QVERIFY(run.started);
    QVERIFY2(run.finished, qPrintable(run.log));
    QVERIFY2(run.exitStatus == QProcess::NormalExit && run.exitCode == 0, qPrintable(run.log));

    QCOMPARE(readWholeFile(paths->ledgerPath()), newLedger);
    for (const Module &module : publishedModules()) {
        const QStringList wrong = incompleteEntries(paths->userModulePath, module);
        QVERIFY2(wrong.isEmpty(), qPrintable(module.key + ": " + wrong.mid(0, 5).join(", ")));
    }
    // Every package was installed and removed. The record of saved packages may outlive a kill
    // that came between a removal and its update; it names no file that is still there.
    QStringList left = filesBelow(paths->downloadPath);
    left.removeAll(QStringLiteral(".tolvar-saved"));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
}

QTEST_GUILESS_MAIN(TestLoaderKill)
#include "tst_loaderkill.moc"
