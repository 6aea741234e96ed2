// Writes that run out of room on a real, small filesystem: a tmpfs mounted for the test in a
// mount namespace of its own, so nothing outside this process (and the loaders it starts)
// ever sees it. Needs root, as CI has; elsewhere the tests skip and say why.
#include "deltaapplier.h"
#include "deltamanifest.h"
#include "filetree.h"
#include "fileutils.h"
#include "loaderfixture.h"
#include "messagecapture.h"
#include "moduleservice.h"
#include "moduletable.h"
#include "packageinstaller.h"
#include "packagetransfer.h"
#include "patience.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString loaderProgram = QStringLiteral(TOLVAR_E2E_LOADER);

// Why the small filesystems cannot be made here; empty when they can.
QString &mountUnavailableReason()
{
    static QString reason;
    return reason;
}

// Runs before the application starts any thread: a mount namespace belongs to the thread
// that made it, and the processes this one starts inherit it.
void enterPrivateMountNamespace()
{
    if (geteuid() != 0) {
        mountUnavailableReason() = "mounting a small filesystem needs root (CI runs as root)";
        return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
        mountUnavailableReason() =
            QString("no private mount namespace: unshare: %1").arg(std::strerror(errno));
        return;
    }
    // Mounts made from here on must not travel back to the machine's namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        mountUnavailableReason() =
            QString("cannot make the mounts private: %1").arg(std::strerror(errno));
    }
}

bool mountSmallFilesystem(const QString &folder, int kibibytes, QString *error)
{
    const QByteArray options = "size=" + QByteArray::number(kibibytes) + "k,mode=0755";
    if (mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0)
        return true;
    *error = QString("mount -t tmpfs %1: %2").arg(folder, std::strerror(errno));
    return false;
}

// Takes every byte still free: the filesystem is full afterwards, or has `leaveBytes` left.
bool fillFilesystem(const QString &folder, qint64 leaveBytes = 0)
{
    QFile filler(folder + "/filler");
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    const QByteArray page(4096, 'f');
    while (filler.write(page) == page.size()) {
    }
    filler.close();
    if (leaveBytes > 0 && !filler.resize(qMax<qint64>(0, filler.size() - leaveBytes)))
        return false;
    return true;
}

// Every module but "fonts", each small enough for the smallest download folder of these tests.
void publishSmallModulesBesideFonts(ModuleService &service)
{
    service.publishVersionOnly("loader", "1.0.7");
    service.publish("winx64", "1.2", {recordingLauncherEntry()});
    service.publish("jetrt", "2.0", {{"jetrt/rt.txt", "runtime"}});
    service.publishVersionOnly("core", "2.0");
    for (const QString key : {"sound", "copys", "ui", "svg"})
        service.publish(key, "1.0", {{key + "/data.txt", key.toUtf8()}});
}

QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void downloadFailsCleanly_data();
    void downloadFailsCleanly();
    void ledgerWriteKeepsOldLedger_data();
    void ledgerWriteKeepsOldLedger();
    void loaderRunGoesOnWhenDownloadFolderIsFull();
    void loaderRunStopsEndlessPackage_data();
    void loaderRunStopsEndlessPackage();
    void deltaLargerThanTheFreeSpaceIsRefused();
    void installThatFillsTheDiskChangesNothing_data();
    void installThatFillsTheDiskChangesNothing();

private:
    // Mounts a tmpfs of `kibibytes` at `folder`, unmounted again after the test function.
    bool mountForTest(const QString &folder, int kibibytes);

    std::unique_ptr<QTemporaryDir> scratch;
    QStringList mounted;
};

void TestFullDisk::init()
{
    if (!mountUnavailableReason().isEmpty())
        QSKIP(qPrintable(mountUnavailableReason()));
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
}

void TestFullDisk::cleanup()
{
    for (const QString &folder : std::as_const(mounted))
        umount2(QFile::encodeName(folder).constData(), MNT_DETACH);
    mounted.clear();
    scratch.reset();
}

bool TestFullDisk::mountForTest(const QString &folder, int kibibytes)
{
    QString error;
    if (!QDir().mkpath(folder) || !mountSmallFilesystem(folder, kibibytes, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    mounted.append(folder);
    return true;
}

void TestFullDisk::downloadFailsCleanly_data()
{
    QTest::addColumn<qint64>("packageBytes");
    QTest::addColumn<bool>("knownLength");
    QTest::addColumn<bool>("fullBeforehand");

    QTest::newRow("package larger than the disk") << qint64(512 * 1024) << true << false;
    QTest::newRow("larger, sent without a length") << qint64(512 * 1024) << false << false;
    QTest::newRow("disk already full") << qint64(8 * 1024) << true << true;
}

void TestFullDisk::downloadFailsCleanly()
{
    QFETCH(qint64, packageBytes);
    QFETCH(bool, knownLength);
    QFETCH(bool, fullBeforehand);

    const QString folder = scratch->path() + "/downloads";
    QVERIFY(mountForTest(folder, 64));
    if (fullBeforehand)
        QVERIFY(fillFilesystem(folder));
    const QStringList before = entriesOf(folder);

    TestHttpServer server;
    QVERIFY(server.listen());
    server.route("/package.zip", [=](const TestHttpServer::Request &, QTcpSocket *socket) {
        const QByteArray body = TestHttpServer::patternBytes(0, packageBytes);
        if (knownLength)
            TestHttpServer::respond(socket, 200, body);
        else
            TestHttpServer::respondChunked(socket, 200, body, {}, 16 * 1024);
    });

    PackageTransfer transfer;
    transfer.setDownloadFolder(folder);
    QSignalSpy reports(&transfer, &PackageTransfer::finished);
    TransferRequest request;
    request.url = server.url("/package.zip");
    transfer.start(request);

    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.size(), 1);
    const TransferResult result = reports.first().at(0).value<TransferResult>();
    QCOMPARE(result.filePath, QString());
    QVERIFY(!result.failureReason.isEmpty());
    // Neither the partial file nor anything under the package's name stays behind.
    QCOMPARE(entriesOf(folder), before);
}

void TestFullDisk::ledgerWriteKeepsOldLedger_data()
{
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<int>("newLines");

    QTest::newRow("no room at all") << qint64(0) << 9;
    // A write that starts and then runs out: the new text is larger than what is left.
    QTest::newRow("room for part of the text") << qint64(4096) << 2000;
}

void TestFullDisk::ledgerWriteKeepsOldLedger()
{
    QFETCH(qint64, freeBytes);
    QFETCH(int, newLines);

    const QString folder = scratch->path() + "/assets";
    QVERIFY(mountForTest(folder, 64));
    const QString ledgerPath = folder + "/ver.z";
    const QString oldLedger = "loader,1.0.7\nwinx64,1.0\njetrt,1.0\ncore,1.0\nfonts,1.0\n";
    QVERIFY(saveTextFile(ledgerPath, oldLedger));
    QVERIFY(fillFilesystem(folder, freeBytes));
    const QStringList before = entriesOf(folder);

    QString newLedger;
    for (int i = 0; i < newLines; ++i)
        newLedger += QString("module%1,2.%1\n").arg(i);
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString("无法打开文件: \"%1\"").arg(ledgerPath)));
    const bool saved = saveTextFile(ledgerPath, newLedger);

    QCOMPARE(readTextFileToString(ledgerPath), oldLedger);
    QCOMPARE(entriesOf(folder), before); // no temporary file left either
    QVERIFY(!saved);
}

void TestFullDisk::loaderRunGoesOnWhenDownloadFolderIsFull()
{
    const LoaderPaths paths(scratch->path());
    QVERIFY(mountForTest(paths.downloadPath, 64));

    ModuleService service;
    QVERIFY(service.listen());
    publishSmallModulesBesideFonts(service);
    // Far more than the download folder holds, and not compressible by the transfer.
    service.publishRaw("fonts", "1.0", TestHttpServer::patternBytes(0, 512 * 1024),
                       "fonts-1.0.zip");

    const LoaderRunResult run = runLoaderProcess(loaderProgram, paths);
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    QCOMPARE(service.packageRequests("fonts"), 1);
    QCOMPARE(entriesOf(paths.downloadPath), QStringList());
    QVERIFY(!QFileInfo::exists(paths.userModulePath + "/fonts"));
    // The modules after the failed one were still fetched, and the launch went ahead.
    QCOMPARE(readWholeFile(paths.userModulePath + "/svg/data.txt"), QString("svg"));
    QCOMPARE(readWholeFile(paths.ledgerPath()),
             QString("loader,1.0.7\nwinx64,1.2\njetrt,2.0\ncore,2.0\nfonts,0.0\nsound,1.0\n"
                     "copys,1.0\nui,1.0\nsvg,1.0\n"));
    QCOMPARE(waitForLaunchedArguments(paths.argumentsFile()).size(), 7);
}

void TestFullDisk::loaderRunStopsEndlessPackage_data()
{
    QTest::addColumn<qint64>("declaredLength"); // -1: chunked
    QTest::addColumn<QString>("reason");

    QTest::newRow("declares 10000000000 bytes")
        << qint64(10000000000) << "larger than a package may be";
    QTest::newRow("declares more than the free space") << qint64(1024 * 1024) << "no space";
    QTest::newRow("chunked without end") << qint64(-1) << "no space";
}

// A package answer that never ends leaves no file behind and says why: nothing is written
// when the declared length cannot be a package or does not fit, and the write stops when the
// disk is full. The run goes on and the application starts.
void TestFullDisk::loaderRunStopsEndlessPackage()
{
    QFETCH(qint64, declaredLength);
    QFETCH(QString, reason);

    const LoaderPaths paths(scratch->path());
    QVERIFY(mountForTest(paths.downloadPath, 64));

    ModuleService service;
    QVERIFY(service.listen());
    publishSmallModulesBesideFonts(service);
    service.publish("fonts", "1.0", {{"fonts/font.txt", "font"}}, "fonts-1.0.zip");
    std::shared_ptr<qint64> sent;
    service.http().route(
        "/packages/fonts-1.0.zip", [&](const TestHttpServer::Request &, QTcpSocket *socket) {
            sent = TestHttpServer::respondWithoutEnd(socket, declaredLength, 64 * 1024 * 1024);
        });

    const LoaderRunResult run = runLoaderProcess(loaderProgram, paths);
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitCode == 0, qPrintable(run.log));

    QCOMPARE(service.packageRequests("fonts"), 1);
    const QRegularExpression why("下载失败 \"[^\"]*/packages/fonts-1\\.0\\.zip\" .*" + reason);
    QVERIFY2(run.log.contains(why), qPrintable(run.log));
    QVERIFY(sent);
    QVERIFY2(*sent < 16 * 1024 * 1024, qPrintable(QString::number(*sent)));
    QCOMPARE(entriesOf(paths.downloadPath), QStringList());
    QVERIFY(!QFileInfo::exists(paths.userModulePath + "/fonts"));
    QCOMPARE(readWholeFile(paths.userModulePath + "/svg/data.txt"), QString("svg"));
    QCOMPARE(waitForLaunchedArguments(paths.argumentsFile()).size(), 7);
}

// A delta whose files do not fit beside the module is refused before anything is staged, as a
// full package of the same size is.
void TestFullDisk::deltaLargerThanTheFreeSpaceIsRefused()
{
    const QString assets = scratch->path() + "/assets";
    QVERIFY(mountForTest(assets, 12 * 1024));
    QVERIFY(writeWholeFile(assets + "/fonts/a.ttf", "old a"));
    QVERIFY(fillFilesystem(assets, 6 << 20));

    const QByteArray big(8 << 20, '\0');
    DeltaManifest manifest;
    manifest.key = "fonts";
    manifest.from = "1.0";
    manifest.version = "2.0";
    manifest.files.append({"fonts/big.bin",
                           QCryptographicHash::hash(big, QCryptographicHash::Sha256), big.size(),
                           0644, "fonts/big.bin", false});
    const QString deltaPath = scratch->path() + "/fonts-1.0-2.0.delta.zip";
    QVERIFY(writeWholeFile(
        deltaPath,
        makeTestZip({{DeltaFormat::manifestEntry(), manifest.toJson()}, {"fonts/big.bin", big}})));
    const QMap<QString, QString> before = FileTree::snapshot(assets);

    const DeltaApplication applied = applyDelta(deltaPath, assets, "fonts", "1.0", "2.0");

    QVERIFY(applied.outcome == DeltaApplication::Outcome::Refused);
    QVERIFY2(applied.reason.contains("no space"), qPrintable(applied.reason));
    QCOMPARE(FileTree::snapshot(assets), before);
    QVERIFY(!QFileInfo::exists(assets + "/.tolvar-staging/fonts"));
}

void TestFullDisk::installThatFillsTheDiskChangesNothing_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<QString>("reason"); // part of the warning that says why

    // Tiny files declare almost nothing but each takes a whole block: the declared sizes fit,
    // the unpacking still runs out of room half-way.
    QList<TestZipEntry> blocks{{"fonts/a.ttf", "new a"}};
    for (int i = 0; i < 4000; ++i)
        blocks.append({QString("fonts/glyphs/g%1.bin").arg(i), QByteArray::number(i)});
    const QByteArray fillsTheDisk = makeTestZip(blocks);
    QTest::newRow("update fills the disk") << fillsTheDisk << true << "无法写入";
    QTest::newRow("first install fills the disk") << fillsTheDisk << false << "无法写入";
    // Declares honestly more than there is room for: refused before anything is written.
    const QByteArray tooLarge =
        makeTestZip({{"fonts/a.ttf", "new a"}, {"fonts/big.bin", QByteArray(12 << 20, '\0')}});
    QTest::newRow("update larger than the free space") << tooLarge << true << "磁盘空间不足";
    QTest::newRow("first install larger than the free space")
        << tooLarge << false << "磁盘空间不足";
}

void TestFullDisk::installThatFillsTheDiskChangesNothing()
{
    QFETCH(QByteArray, package);
    QFETCH(bool, installedBefore);
    QFETCH(QString, reason);

    const QString assets = scratch->path() + "/assets";
    QVERIFY(mountForTest(assets, 12 * 1024));
    UpdateTaskList tasks = buildModuleTable("http://127.0.0.1:9");
    UpdateTask &fonts = *findTaskById(tasks, "fonts");
    if (installedBefore) {
        QVERIFY(writeWholeFile(assets + "/fonts/a.ttf", "old a"));
        QVERIFY(writeWholeFile(assets + "/fonts/glyphs/g1.bin", "old glyph"));
        fonts.version = "1.0";
    }
    QVERIFY(fillFilesystem(assets, 6 << 20));
    const QString packageFile = scratch->path() + "/fonts-2.0.zip";
    QVERIFY(writeWholeFile(packageFile, package));
    const QMap<QString, QString> before = FileTree::snapshot(assets);

    // The warnings logged meanwhile.
    MessageCapture warnings(QtWarningMsg);
    installPackage(tasks, fonts, packageFile, "2.0", assets, nullptr);

    QVERIFY2(!warnings.lines().filter(reason).isEmpty(), qPrintable(warnings.lines().join('\n')));
    QCOMPARE(FileTree::snapshot(assets), before);
    QCOMPARE(fonts.version, installedBefore ? QString("1.0") : QString("0.0"));
    QVERIFY(QFileInfo::exists(packageFile));
}

int main(int argc, char *argv[])
{
    enterPrivateMountNamespace();
    QCoreApplication app(argc, argv);
    TestFullDisk test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fulldisk.moc"
