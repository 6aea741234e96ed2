// The real loader killed without warning (SIGKILL) while it installs an update of the core
// library, the module it never forces: the update prompt is answered Yes on a virtual display,
// and the kill lands while the package is staged, once its journal is written (the moves next or
// under way), or after the moves, before the ledger is written. The next start, without its
// service and then with it, must find the core library's folder exactly as it was or exactly as
// the package makes it, a ledger that says which, and launch.
#include "loaderfixture.h"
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

Tree oldCore()
{
    Tree tree;
    for (int i = 0; i < CORE_FILE_COUNT; ++i)
        tree.insert(coreFileName(i), TestHttpServer::patternBytes(i * 31, 600));
    // A file the new package does not carry: a full package leaves it where it is.
    tree.insert("core/old-only.txt", "kept from 1.0");
    return tree;
}

QList<TestZipEntry> newCoreEntries()
{
    QList<TestZipEntry> entries;
    for (int i = 0; i < CORE_FILE_COUNT; ++i)
        entries.append(
            TestZipEntry{coreFileName(i), TestHttpServer::patternBytes(i * 97 + 5, 700)});
    entries.append(TestZipEntry{"core/new-only.txt", "added in 2.0"});
    return entries;
}

Tree newCore()
{
    Tree tree = oldCore();
    for (const TestZipEntry &entry : newCoreEntries())
        tree.insert(entry.name, entry.data);
    return tree;
}

const QByteArray &corePackage()
{
    static const QByteArray package = makeTestZip(newCoreEntries());
    return package;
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

void publishAll(ModuleService &service)
{
    service.publishVersionOnly("loader", "1.0.7");
    service.publishVersionOnly("winx64", "1.2");
    service.publishVersionOnly("jetrt", "2.0");
    service.publishRaw("core", "2.0", corePackage(), "core-2.0.zip");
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
    bool coreIsNew(const QString &when);
    void startWithoutService(bool *coreWasNew);
    void startWithService(bool coreWasNew);

    VirtualDisplay display;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestCoreUpdateKill::initTestCase()
{
    if (!VirtualDisplay::available())
        QSKIP("answering the update prompt needs Xvfb and xdotool");
    QVERIFY2(display.start(), "Xvfb did not start");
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

    for (const int delay : {0, 5, 40})
        QTest::addRow("staging +%d ms", delay) << KillPoint::Staging << delay;
    // The moves of the core library's files take a few milliseconds on several threads.
    for (const int delay : {0, 1, 2, 4})
        QTest::addRow("journal written +%d ms", delay) << KillPoint::Journal << delay;
    // The remaining modules' answers and the ledger write follow within milliseconds: a sweep
    // lands before, during and after the write.
    for (const int delay : {0, 2, 5, 10, 25})
        QTest::addRow("moved, ledger next +%d ms", delay) << KillPoint::Moved << delay;
}

void TestCoreUpdateKill::killedCoreUpdateLeavesOldOrNewCore()
{
    QFETCH(KillPoint, point);
    QFETCH(int, delayMs);

    {
        ModuleService service;
        QVERIFY(service.listen());
        publishAll(service);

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
        QCOMPARE(service.packageRequests("core"), 1);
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
        QVERIFY(coreIsNew("after the kill, with the new version recorded"));
    if (QTest::currentTestFailed())
        return;

    bool coreWasNew = false;
    startWithoutService(&coreWasNew);
    if (QTest::currentTestFailed())
        return;
    startWithService(coreWasNew);
}

// True when the core library's folder is its new self, false when it is its old self; fails
// the test when it is neither.
bool TestCoreUpdateKill::coreIsNew(const QString &when)
{
    const Tree core = treeOf(paths->userModulePath, "core");
    if (core == newCore())
        return true;
    if (core == oldCore())
        return false;
    QTest::qFail(qPrintable(when + ": the core library is neither old nor new; against the old: " +
                            difference(core, oldCore()) +
                            "; against the new: " + difference(core, newCore())),
                 __FILE__, __LINE__);
    return false;
}

void TestCoreUpdateKill::startWithoutService(bool *coreWasNew)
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

    *coreWasNew = coreIsNew("after a start without the service");
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(readWholeFile(paths->ledgerPath()), *coreWasNew ? NEW_LEDGER : OLD_LEDGER);
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/.tolvar-staging"));
    QVERIFY(!QFileInfo::exists(paths->userModulePath + "/.core.unrecorded"));
}

void TestCoreUpdateKill::startWithService(bool coreWasNew)
{
    QFile::remove(paths->markerPath());
    QFile::remove(paths->argumentsFile());
    ModuleService service;
    QVERIFY(service.listen());
    publishAll(service);
    // An old core library is offered again; a new one is not.
    display.pressEnterIn(PROMPT_TITLE);
    const LoaderRunResult run =
        runLoaderProcess(LOADER_PROGRAM, *paths, {}, 90000, display.environment());
    display.stopPressing();
    QVERIFY(run.started);
    QVERIFY2(run.finished && run.exitStatus == QProcess::NormalExit && run.exitCode == 0,
             qPrintable(run.log));
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
    QCOMPARE(service.packageRequests("core"), coreWasNew ? 0 : 1);
    QVERIFY(coreIsNew("after a start with the service"));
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
