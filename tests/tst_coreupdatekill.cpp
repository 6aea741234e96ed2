// The real loader killed without warning (SIGKILL) while it installs an update of the core
// library, the module it never forces, from the full package or from a delta: the update prompt
// is answered Yes on a virtual display, and the kill lands while the new files are staged, once its
// journal is written (the moves next or under way), or after the moves, before the ledger is
// written. The next start, without its service and then with it, must find the core library's
// folder exactly as it was or exactly as the package makes it, a ledger that says which, and
// launch.
#include "loaderfixture.h"
#include "modulepublisher.h"
#include "moduleservice.h"
#include "virtualdisplay.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString LOADER_PROGRAM = QStringLiteral(TOLVAR_E2E_LOADER);
const QString PROMPT_TITLE = QStringLiteral("拓瓦(tolvar)");

// Many files in folders the old version already has, so that the moves are one rename per file
// and a kill can land among them.
constexpr int CORE_FILE_COUNT = 2000;
// Weight that both versions share, so that a delta is worth publishing.
constexpr int SHARED_BYTES = 2 * 1024 * 1024;

const QString OLD_LEDGER = "loader,1.0.7\nwinx64,1.2\njetrt,2.0\ncore,1.0\nfonts,1.0\n"
                           "sound,1.0\ncopys,1.0\nui,1.0\nsvg,1.0\n";
const QString NEW_LEDGER = "loader,1.0.7\nwinx64,1.2\njetrt,2.0\ncore,2.0\nfonts,1.0\n"
                           "sound,1.0\ncopys,1.0\nui,1.0\nsvg,1.0\n";

enum class KillPoint
{
    Staging, // the package is being unpacked into the staging folder
    Journal, // the journal is written: the moves are next or under way
    Moved,   // the files are in place; the journal waits for the ledger
};

// Relative path below the user module folder -> content.
using Tree = QMap<QString, QByteArray>;

QString coreFileName(int i)
{
    return QStringLiteral("core/lib/%1/c%2.bin").arg(i / 100).arg(i);
}

QByteArray noise(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = 2654435761u;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}

Tree oldCore()
{
    Tree tree;
    for (int i = 0; i < CORE_FILE_COUNT; ++i)
        tree.insert(coreFileName(i), TestHttpServer::patternBytes(i * 31, 600));
    tree.insert("core/shared.bin", noise(SHARED_BYTES));
    // Kept by 2.0 as it is.
    tree.insert("core/unchanged.txt", "the same in 1.0 and 2.0");
    // Dropped by 2.0: a delta removes it (and its folder), a full package leaves it.
    tree.insert("core/retired/gone.txt", "only in 1.0");
    return tree;
}

// The files of version 2.0: every small file changed in a few bytes, one added, one dropped.
Tree releasedCore()
{
    Tree tree = oldCore();
    for (int i = 0; i < CORE_FILE_COUNT; ++i)
        tree[coreFileName(i)].replace(300, 8, QByteArray::number(10000000 + i));
    tree.remove("core/retired/gone.txt");
    tree.insert("core/new-only.txt", "added in 2.0");
    return tree;
}

// The core library's folder once 2.0 is installed.
Tree newCore(bool fromDelta)
{
    if (fromDelta)
        return releasedCore();
    Tree tree = oldCore();
    const Tree released = releasedCore();
    for (auto it = released.cbegin(); it != released.cend(); ++it)
        tree.insert(it.key(), it.value());
    return tree;
}

// 1.0 and 2.0 published with the publishing tool's code: 2.0's full package and its delta.
struct CoreRelease
{
    QTemporaryDir folder;
    QByteArray package;
    QByteArray delta;

    bool publish(const QString &version, const Tree &files)
    {
        const QString source = folder.path() + "/src-" + version;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            // The tool packs the source folder under "core/".
            if (!writeWholeFile(source + '/' + it.key().mid(5), it.value()))
                return false;
        }
        PublishRequest request;
        request.root = folder.path() + "/published";
        request.key = "core";
        request.version = version;
        request.sourceDir = source;
        request.baseUrl = "http://127.0.0.1/packages";
        ModulePublisher publisher(request);
        return publisher.publish();
    }

    bool make()
    {
        if (!publish("1.0", oldCore()) || !publish("2.0", releasedCore()))
            return false;
        const QString packages = folder.path() + "/published/packages/";
        QFile full(packages + "core-2.0.zip");
        QFile patch(packages + "core-2.0-from-1.0.delta.zip");
        if (!full.open(QIODevice::ReadOnly) || !patch.open(QIODevice::ReadOnly))
            return false;
        package = full.readAll();
        delta = patch.readAll();
        return true;
    }
};

const CoreRelease &coreRelease()
{
    static CoreRelease release;
    static const bool made = release.make();
    if (!made)
        qFatal("cannot publish the core library");
    return release;
}

// Every file below `folder` of the user module folder, with its content.
Tree treeOf(const QString &userModulePath, const QString &folder)
{
    Tree tree;
    for (const QString &file : filesBelow(userModulePath + '/' + folder)) {
        const QString name = folder + '/' + file;
        QFile in(userModulePath + '/' + name);
        tree.insert(name, in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<unreadable>"));
    }
    return tree;
}

// What tells two trees apart, for a failure message.
QString difference(const Tree &actual, const Tree &expected)
{
    QStringList differing;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        if (!actual.contains(it.key()))
            differing.append("missing " + it.key());
        else if (actual.value(it.key()) != it.value())
            differing.append("different " + it.key());
    }
    for (auto it = actual.cbegin(); it != actual.cend(); ++it) {
        if (!expected.contains(it.key()))
            differing.append("extra " + it.key());
    }
    return QStringLiteral("%1 files differ, e.g. %2")
        .arg(differing.size())
        .arg(differing.mid(0, 4).join(", "));
}

void publishAll(ModuleService &service, bool withDelta)
{
    service.publishVersionOnly("loader", "1.0.7");
    service.publishVersionOnly("winx64", "1.2");
    service.publishVersionOnly("jetrt", "2.0");
    service.publishRaw("core", "2.0", coreRelease().package, "core-2.0.zip");
    if (withDelta)
        service.publishDelta("core", "1.0", coreRelease().delta, "core-2.0-from-1.0.delta.zip");
    for (const QString key : {"fonts", "sound", "copys", "ui", "svg"})
        service.publishVersionOnly(key, "1.0");
}

} // namespace

Q_DECLARE_METATYPE(KillPoint)

class TestCoreUpdateKill : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void killedCoreUpdateLeavesOldOrNewCore_data();
    void killedCoreUpdateLeavesOldOrNewCore();

private:
    void installVersionOne();
    bool coreIsNew(const QString &when, bool fromDelta);
    void startWithoutService(bool fromDelta, bool *coreWasNew);
    void startWithService(bool fromDelta, bool coreWasNew);

    VirtualDisplay display;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestCoreUpdateKill::initTestCase()
{
    if (!VirtualDisplay::available())
        QSKIP("answering the update prompt needs Xvfb and xdotool");
    QVERIFY2(display.start(), "Xvfb did not start");
    coreRelease();
}

void TestCoreUpdateKill::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    paths = std::make_unique<LoaderPaths>(home->path());
    QVERIFY2(display.isRunning(), "the virtual display has ended");
    installVersionOne();
}

// Every module whole, the core library at 1.0: a start that only finds the core library's update.
void TestCoreUpdateKill::installVersionOne()
{
    Tree installed = oldCore();
    const TestZipEntry launcher = recordingLauncherEntry();
    installed.insert(launcher.name, launcher.data);
    installed.insert("winx64/ic_launcher.png", "icon");
    installed.insert("jetrt/libXAWT15008144.dll", "runtime");
    for (const QString key : {"fonts", "sound", "copys", "ui", "svg"})
        installed.insert(key + "/data.txt", key.toUtf8());
    for (auto it = installed.cbegin(); it != installed.cend(); ++it)
        QVERIFY(writeWholeFile(paths->userModulePath + '/' + it.key(), it.value()));
    QVERIFY(
        QFile::setPermissions(paths->userModulePath + '/' + launcher.name, launcher.permissions));
    QVERIFY(writeWholeFile(paths->ledgerPath(), OLD_LEDGER.toUtf8()));
}

void TestCoreUpdateKill::killedCoreUpdateLeavesOldOrNewCore_data()
{
    QTest::addColumn<KillPoint>("point");
    QTest::addColumn<int>("delayMs"); // after the point is reached
    QTest::addColumn<bool>("delta");  // offered beside the full package, and taken

    for (const int delay : {0, 5, 40})
        QTest::addRow("staging +%d ms", delay) << KillPoint::Staging << delay << false;
    // The moves of the core library's files take a few milliseconds on several threads.
    for (const int delay : {0, 1, 2, 4})
        QTest::addRow("journal written +%d ms", delay) << KillPoint::Journal << delay << false;
    // The remaining modules' answers and the ledger write follow within milliseconds: a sweep
    // lands before, during and after the write.
    for (const int delay : {0, 2, 5, 10, 25})
        QTest::addRow("moved, ledger next +%d ms", delay) << KillPoint::Moved << delay << false;
    // A delta goes through the same staging and journal, its removals among the moves.
    QTest::addRow("delta: staging +0 ms") << KillPoint::Staging << 0 << true;
    for (const int delay : {0, 1, 2, 4})
        QTest::addRow("delta: journal written +%d ms", delay)
            << KillPoint::Journal << delay << true;
    for (const int delay : {0, 5})
        QTest::addRow("delta: moved, ledger next +%d ms", delay)
            << KillPoint::Moved << delay << true;
}

void TestCoreUpdateKill::killedCoreUpdateLeavesOldOrNewCore()
{
    QFETCH(KillPoint, point);
    QFETCH(int, delayMs);
    QFETCH(bool, delta);

    {
        ModuleService service;
        QVERIFY(service.listen());
        publishAll(service, delta);

        // The next module's answer is held until the kill point has been seen: until then the
        // ledger cannot be written, so a busy machine cannot hide the point from this process.
        QList<QPointer<QTcpSocket>> heldAnswers;
        service.answerAppcast("fonts",
                              [&heldAnswers](const TestHttpServer::Request &, QTcpSocket *socket) {
                                  heldAnswers.append(socket);
                              });

        const QString install = paths->userModulePath + "/.tolvar-staging/core";
        QProcess loader;
        QVERIFY(startLoaderProcess(loader, LOADER_PROGRAM, *paths, {}, display.environment()));
        display.pressEnterIn(PROMPT_TITLE);

        bool reached = false;
        switch (point) {
        case KillPoint::Staging:
            reached =
                serveEventsUntil([&] { return QFileInfo::exists(install + "/files/core"); }, 90000);
            break;
        case KillPoint::Journal:
            reached =
                serveEventsUntil([&] { return QFileInfo::exists(install + "/journal"); }, 90000);
            break;
        case KillPoint::Moved:
            reached = serveEventsUntil(
                [&] {
                    return QFileInfo::exists(install + "/journal") &&
                           !QFileInfo::exists(install + "/files");
                },
                90000);
            break;
        }
        if (point == KillPoint::Moved) {
            // Now the ledger is next; the delays sweep over its writing.
            for (const QPointer<QTcpSocket> &socket : std::as_const(heldAnswers)) {
                if (socket)
                    TestHttpServer::respond(socket, 200,
                                            R"({"updates":{"windows":{"latest-version":"1.0"}}})",
                                            {{"Content-Type", "application/json"}});
            }
        }
        if (delayMs > 0)
            serveEventsUntil([] { return false; }, delayMs);
        const bool stillRunning = loader.state() != QProcess::NotRunning;
        if (stillRunning) {
            loader.kill(); // SIGKILL: no handler, no clean-up
            QVERIFY(loader.waitForFinished(10000));
        }
        display.stopPressing();
        QVERIFY2(reached, qPrintable(QString::fromUtf8(loader.readAll())));
        QVERIFY2(stillRunning || point == KillPoint::Moved,
                 "the loader ended before the kill point was reached");
        QCOMPARE(service.packageRequests("core"), delta ? 0 : 1);
        QCOMPARE(service.deltaRequests("core", "1.0"), delta ? 1 : 0);
        if (point == KillPoint::Staging && delayMs == 0) {
            // The kill must have landed inside the unpacking for this row to mean anything.
            QVERIFY2(filesBelow(install + "/files").size() < CORE_FILE_COUNT,
                     "unpacking finished before the kill; the package is too small");
        }
    }

    // The ledger is written whole: its old text, or the new one once every file is in place.
    const QString ledger = readWholeFile(paths->ledgerPath());
    QVERIFY2(ledger == OLD_LEDGER || ledger == NEW_LEDGER, qPrintable(ledger));
    if (ledger == NEW_LEDGER)
        QVERIFY(coreIsNew("after the kill, with the new version recorded", delta));
    if (QTest::currentTestFailed())
        return;

    bool coreWasNew = false;
    startWithoutService(delta, &coreWasNew);
    if (QTest::currentTestFailed())
        return;
    startWithService(delta, coreWasNew);
}

// True when the core library's folder is its new self, false when it is its old self; fails
// the test when it is neither.
bool TestCoreUpdateKill::coreIsNew(const QString &when, bool fromDelta)
{
    const Tree core = treeOf(paths->userModulePath, "core");
    if (core == newCore(fromDelta))
        return true;
    if (core == oldCore())
        return false;
    QTest::qFail(qPrintable(when + ": the core library is neither old nor new; against the old: " +
                            difference(core, oldCore()) +
                            "; against the new: " + difference(core, newCore(fromDelta))),
                 __FILE__, __LINE__);
    return false;
}

void TestCoreUpdateKill::startWithoutService(bool fromDelta, bool *coreWasNew)
{
    // The application a run starts takes the start-failure marker away once it is up; the
    // recording stand-in does not, so the test does it for the run before.
    QFile::remove(paths->markerPath());
    QFile::remove(paths->argumentsFile());
    // Nothing answers: this start only finishes what the killed run left, asks no question
    // (off screen, a prompt would hold it until the time limit) and launches.
    const LoaderRunResult run = runLoaderProcess(LOADER_PROGRAM, *paths, {}, 90000);
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0,
             qPrintable(run.log));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);

    *coreWasNew = coreIsNew("after a start without the service", fromDelta);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(paths->ledgerPath()), *coreWasNew ? NEW_LEDGER : OLD_LEDGER);
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/.tolvar-staging"));
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/.core.unrecorded"));
}

void TestCoreUpdateKill::startWithService(bool fromDelta, bool coreWasNew)
{
    QFile::remove(paths->markerPath());
    QFile::remove(paths->argumentsFile());
    ModuleService service;
    QVERIFY(service.listen());
    publishAll(service, fromDelta);
    // An old core library is offered again, and fetched the same way; a new one is not.
    display.pressEnterIn(PROMPT_TITLE);
    const LoaderRunResult run =
        runLoaderProcess(LOADER_PROGRAM, *paths, {}, 90000, display.environment());
    display.stopPressing();
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0,
             qPrintable(run.log));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
    QCOMPARE(service.packageRequests("core"), coreWasNew || fromDelta ? 0 : 1);
    QCOMPARE(service.deltaRequests("core", "1.0"), !coreWasNew && fromDelta ? 1 : 0);
    QVERIFY(coreIsNew("after a start with the service", fromDelta));
    QCOMPARE(readWholeFile(paths->ledgerPath()), NEW_LEDGER);
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/.tolvar-staging"));
    // Every other module is as it was.
    for (const QString key : {"fonts", "sound", "copys", "ui", "svg"}) {
        const Tree expected{{key + "/data.txt", key.toUtf8()}};
        const Tree actual = treeOf(paths->userModulePath, key);
        QVERIFY2(actual == expected, qPrintable(key + ": " + difference(actual, expected)));
    }
}

QTEST_GUILESS_MAIN(TestCoreUpdateKill)
#include "tst_coreupdatekill.moc"
