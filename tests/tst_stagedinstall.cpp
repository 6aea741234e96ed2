// The staged, journalled change of a folder: a commit that is refused changes nothing, and a
// process killed anywhere in a commit leaves a folder that the next start's recovery turns
// into exactly the old or exactly the new tree, with the new versions handed back only in the
// second case.
#include "filetree.h"
#include "patience.h"
#include "stagedinstall.h"

#include "filelinks.h"
#include "savedpackages.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#ifdef Q_OS_WIN
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Missing parent folders are made first, because opening a file for writing does not create them.
// A short write counts as failure, and an existing file is replaced.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

using Tree = QMap<QString, QByteArray>; // relative path -> content; a trailing "/" is a folder

// Stops at the first entry that fails and leaves what was already written. Only the trailing "/"
// makes a folder: a key without it and with empty content becomes an empty file.
bool writeTree(const QString &root, const Tree &tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const bool ok = it.key().endsWith('/') ? QDir().mkpath(root + '/' + it.key())
                                               : writeFile(root + '/' + it.key(), it.value());
        if (!ok)
            return false;
    }
    return true;
}

// Enough files that the moves of a commit take a while for a kill to land in.
constexpr int killedCommitFiles = 3000;

// Only even numbers get a file, so this tree holds 1500 numbered files, all in even folders: f32
// lies in d2, since 32 % 30 = 2. The file under svg belongs to no part of the update and has to
// survive either outcome.
Tree oldModule()
{
    Tree tree;
    for (int i = 0; i < killedCommitFiles; i += 2)
        tree.insert(QString("fonts/d%1/f%2.bin").arg(i % 30).arg(i),
                    "old " + QByteArray::number(i));
    tree.insert("fonts/dropped.txt", "dropped by the update");
    tree.insert("svg/other.txt", "another module");
    return tree;
}

// Takes all 3000 numbers, so 1500 files replace old ones and 1500 are added, the latter in odd
// folders that the old tree lacks. The empty folder has no file whose move would create it along
// the way.
Tree newModule()
{
    Tree tree;
    for (int i = 0; i < killedCommitFiles; ++i)
        tree.insert(QString("fonts/d%1/f%2.bin").arg(i % 30).arg(i),
                    "new " + QByteArray::number(i));
    tree.insert("fonts/empty/", {});
    return tree;
}

// The child process: stages the new module over the old one and commits, then exits.
int commitInChild(const QString &target)
{
    StagedInstall install(target, "fonts");
    if (!install.begin() || !writeTree(install.stagingPath(), newModule()))
        return 2;
    // Staging only adds and replaces. A file that the new tree merely leaves out would stay, so it
    // has to be named for removal.
    install.addRemoval("fonts/dropped.txt");
    install.addRecord("fonts", "2.0");
    // Names the package before the commit, so that a recovery that completes the install can
    // delete it too. The path resolves to the same file the parent test creates beside the target.
    install.setConsumedFile(target + "/../fonts-2.0.zip");
    if (!install.commit())
        return 1;
    QFile::remove(target + "/../fonts-2.0.zip");
    install.finish();
    return 0;
}

// A journal as a commit writes it, with the given lines between its first two and its end, and
// the (empty) staging folder that makes recovery carry it out.
bool writeJournal(const QString &target, const QStringList &lines)
{
    const QString install = target + '/' + StagedInstall::stagingFolderName() + "/fonts";
    return QDir().mkpath(install + "/files") &&
           writeFile(
               install + "/journal",
               ("tolvar staged install 1\nwritten 1\n" + lines.join('\n') + "\nend\n").toUtf8());
}

QStringList recordTexts(const QList<InstallRecord> &records)
{
    QStringList texts;
    for (const InstallRecord &record : records)
        texts.append(record.key + ' ' + record.version);
    return texts;
}

// Spins instead of sleeping, since a sleep can overrun by more than the 1 or 2 ms that some rows
// ask for. No events are served meanwhile, so a QProcess keeps reporting the state it had before
// the wait.
void busyWaitMs(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
    }
}

// Keeps any process from moving or deleting a file, as Windows does while another program has
// it open without sharing (the running application, a virus scanner): there by opening it so,
// on Linux, where an open file can always be renamed, by the immutable attribute (which needs
// root and a file system that has it).
class FileHold
{
public:
    explicit FileHold(const QString &path)
    {
#ifdef Q_OS_WIN
        handle =
            CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()),
                        GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        held = handle != INVALID_HANDLE_VALUE;
#elif defined(Q_OS_LINUX)
        const QByteArray name = QFile::encodeName(path);
        held = setImmutable(name, true);
        if (held)
            heldName = name;
#else
        Q_UNUSED(path);
#endif
    }
    ~FileHold()
    {
        release();
    }
    FileHold(const FileHold &) = delete;
    FileHold &operator=(const FileHold &) = delete;

    bool isHeld() const
    {
        return held;
    }

    void release()
    {
        if (!held)
            return;
        held = false;
#ifdef Q_OS_WIN
        CloseHandle(handle);
#elif defined(Q_OS_LINUX)
        setImmutable(heldName, false);
#endif
    }

private:
#ifdef Q_OS_LINUX
    static bool setImmutable(const QByteArray &name, bool on)
    {
        const int fd = ::open(name.constData(), O_RDONLY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    QByteArray heldName;
#endif
#ifdef Q_OS_WIN
    HANDLE handle = INVALID_HANDLE_VALUE;
#endif
    bool held = false;
};

// Everything below `root` but the staging folder.
QMap<QString, QString> withoutStaging(const QString &root)
{
    QMap<QString, QString> tree = FileTree::snapshot(root);
    tree.removeIf([](const auto &entry) {
        return entry.key().startsWith(StagedInstall::stagingFolderName());
    });
    return tree;
}

} // namespace

class TestStagedInstall : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void commitMovesStagedTreeAndKeepsRecordsUntilForgotten();
    void refusedCommitChangesNothing_data();
    void refusedCommitChangesNothing();
    void killedCommitIsWholeAfterRecovery_data();
    void killedCommitIsWholeAfterRecovery();
    void heldFileKeepsOldTreeUntilLaterStart_data();
    void heldFileKeepsOldTreeUntilLaterStart();
    void plantedLinksAreNotFollowed_data();
    void plantedLinksAreNotFollowed();
    void plantedJournalStaysInItsFolders_data();
    void plantedJournalStaysInItsFolders();

private:
    std::unique_ptr<QTemporaryDir> scratch;
    QString target;
};

void TestStagedInstall::init()
{
    scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(scratch->isValid());
    target = scratch->path() + "/assets";
    QVERIFY(QDir().mkpath(target));
}

void TestStagedInstall::commitMovesStagedTreeAndKeepsRecordsUntilForgotten()
{
    const QFile::Permissions lockedPermissions = QFile::ReadOwner | QFile::WriteOwner |
                                                 QFile::ExeOwner | QFile::ReadUser |
                                                 QFile::WriteUser | QFile::ExeUser;
    QVERIFY(writeTree(target, {{"fonts/a.txt", "old a"},
                               {"fonts/keep.txt", "kept"},
                               {"fonts/gone.txt", "gone"},
                               {"ver.z", "ledger"}}));
    {
        StagedInstall install(target, "fonts");
        QVERIFY(install.begin());
        QVERIFY(writeTree(install.stagingPath(), {{"fonts/a.txt", "new a"},
                                                  {"fonts/sub/b.txt", "new b"},
                                                  {"fonts/empty/", {}},
                                                  {"fonts/locked/", {}}}));
        install.addRemoval("fonts/gone.txt");
        install.setFolderPermissions("fonts/locked", lockedPermissions);
        install.addRecord("fonts", "2.0");
        install.addRecord("core", "2.0");
        QVERIFY2(install.commit(), qPrintable(install.errorString()));
        install.finish();
    }

    QTemporaryDir expectedRoot;
    QVERIFY(writeTree(expectedRoot.path(), {{"fonts/a.txt", "new a"},
                                            {"fonts/keep.txt", "kept"},
                                            {"fonts/sub/b.txt", "new b"},
                                            {"fonts/empty/", {}},
                                            {"fonts/locked/", {}},
                                            {"ver.z", "ledger"}}));
    QVERIFY(QFile::setPermissions(expectedRoot.path() + "/fonts/locked", lockedPermissions));
    QMap<QString, QString> after = FileTree::snapshot(target);
    // The journal stays until the versions are recorded elsewhere.
    const QStringList staging = after.keys().filter(QRegularExpression("^\\.tolvar-staging"));
    QVERIFY(!staging.isEmpty());
    for (const QString &key : staging)
        after.remove(key);
    QCOMPARE(after, FileTree::snapshot(expectedRoot.path()));

    // A start before the versions were recorded gets them again, in order; afterwards, none.
    const QList<InstallRecord> records = StagedInstall::recoverInterrupted(target, scratch->path());
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.at(0).key, QString("fonts"));
    QCOMPARE(records.at(1).version, QString("2.0"));
    StagedInstall::forgetCompleted(target);
    QVERIFY(!QFileInfo::exists(target + '/' + StagedInstall::stagingFolderName()));
    QVERIFY(StagedInstall::recoverInterrupted(target, scratch->path()).isEmpty());
}

void TestStagedInstall::refusedCommitChangesNothing_data()
{
    QTest::addColumn<Tree>("staged");
    QTest::addColumn<QStringList>("removals");

    QTest::newRow("folder where the module has a file")
        << Tree{{"fonts/a.txt/inner.txt", "x"}} << QStringList{};
    // The valid a.txt beside the bad entry shows that a refusal covers the whole commit: had the
    // good file been moved first, the snapshots would differ.
    QTest::newRow("file where the module has a folder")
        << Tree{{"fonts/a.txt", "new"}, {"fonts/sub", "a file"}} << QStringList{};
    QTest::newRow("file through a link in the module")
        << Tree{{"fonts/link/x.txt", "x"}} << QStringList{};
    QTest::newRow("file over a link") << Tree{{"fonts/filelink", "x"}} << QStringList{};
    // Journals lie at the staging folder, then the install's name, then "journal". This path would
    // therefore look like the journal of an install called "other".
    QTest::newRow("file into the staging folder")
        << Tree{{".tolvar-staging/other/journal", "planted"}} << QStringList{};
    QTest::newRow("removal of a staged file")
        << Tree{{"fonts/a.txt", "new"}} << QStringList{"fonts/a.txt"};
    // Seen from the target, this path leads to a file that really exists in the scratch folder, so
    // a removal that was carried out would show.
    QTest::newRow("removal outside the folder")
        << Tree{{"fonts/a.txt", "new"}} << QStringList{"../outside/victim.txt"};
    // Holds no "..", yet reaches the same outside file through the link, so looking at the path's
    // text alone would not catch it.
    QTest::newRow("removal through a link")
        << Tree{{"fonts/a.txt", "new"}} << QStringList{"fonts/link/victim.txt"};
    QTest::newRow("removal of a folder")
        << Tree{{"fonts/a.txt", "new"}} << QStringList{"fonts/sub"};
}

void TestStagedInstall::refusedCommitChangesNothing()
{
    QFETCH(Tree, staged);
    QFETCH(QStringList, removals);

    const QString outside = scratch->path() + "/outside";
    QVERIFY(writeTree(outside, {{"victim.txt", "not the loader's"}}));
    QVERIFY(writeTree(target, {{"fonts/a.txt", "old"}, {"fonts/sub/b.txt", "old b"}}));
    const bool linked = FileTree::plantLink(outside, target + "/fonts/link") &&
                        FileTree::plantLink(outside + "/victim.txt", target + "/fonts/filelink");
#ifdef Q_OS_WIN
    // Without links the rows that go through one show nothing; the others still hold.
    const bool throughLink =
        std::any_of(staged.keyBegin(), staged.keyEnd(),
                    [](const QString &path) { return path.contains("link"); }) ||
        !removals.filter("link").isEmpty();
    if (!linked && throughLink)
        QSKIP(FileTree::NO_LINKS_HERE);
#else
    QVERIFY(linked);
#endif
    const QMap<QString, QString> before = FileTree::snapshot(scratch->path());

    {
        StagedInstall install(target, "fonts");
        QVERIFY(install.begin());
        QVERIFY(writeTree(install.stagingPath(), staged));
        for (const QString &path : removals)
            install.addRemoval(path);
        install.addRecord("fonts", "2.0");
        QVERIFY(!install.commit());
        QVERIFY(!install.errorString().isEmpty());
        QVERIFY(!install.journalWritten());
    }

    QCOMPARE(FileTree::snapshot(scratch->path()), before);
    QVERIFY(StagedInstall::recoverInterrupted(target, scratch->path()).isEmpty());
}

void TestStagedInstall::killedCommitIsWholeAfterRecovery_data()
{
    QTest::addColumn<QString>("point"); // what has to exist before the kill
    QTest::addColumn<int>("delayMs");

    // Here the kill falls while the child is still filling its staging folder or shortly after.
    // Where a delay lands depends on the machine, so no row states which tree it expects.
    QTest::newRow("staging, at once") << "staging" << 0;
    QTest::newRow("staging +20 ms") << "staging" << 20;
    for (const int delay : {0, 1, 2, 5, 10, 30})
        QTest::addRow("journal written +%d ms", delay) << "journal" << delay;
    QTest::newRow("moves under way") << "moved" << 0;
}

void TestStagedInstall::killedCommitIsWholeAfterRecovery()
{
    QFETCH(QString, point);
    QFETCH(int, delayMs);

    QVERIFY(writeTree(target, oldModule()));
    const QString package = scratch->path() + "/fonts-2.0.zip";
    QVERIFY(writeFile(package, "the package"));
    // Saved by the loader as far as the download folder's record says, like a real download.
    SavedPackages::remember(scratch->path(), "fonts-2.0.zip", package);
    const QMap<QString, QString> oldSnapshot = FileTree::snapshot(target);
    const QString install = target + '/' + StagedInstall::stagingFolderName() + "/fonts";
    const QString firstNew = target + "/fonts/d1/f1.bin"; // only the new tree has it
    const QHash<QString, QString> watched{
        {"staging", install + "/files"}, {"journal", install + "/journal"}, {"moved", firstNew}};

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--commit-child", target});
    QVERIFY(child.waitForStarted());
    const bool reached = serveEventsUntil(
        [&] {
            return QFileInfo::exists(watched.value(point)) || child.state() == QProcess::NotRunning;
        },
        PATIENCE_MS);
    busyWaitMs(delayMs);
    // A child that finished its commit before the kill has nothing left to wait for.
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        QVERIFY(child.waitForFinished(PATIENCE_MS));
    }
    QVERIFY(reached);

    const QList<InstallRecord> records = StagedInstall::recoverInterrupted(target, scratch->path());
    QMap<QString, QString> after = FileTree::snapshot(target);
    const bool newer = !records.isEmpty();
    qInfo("recovered to the %s tree", newer ? "new" : "old");
    if (newer) {
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().key, QString("fonts"));
        QCOMPARE(records.first().version, QString("2.0"));
        StagedInstall::forgetCompleted(target);
        after = FileTree::snapshot(target);
        QTemporaryDir expectedRoot;
        Tree expected = newModule();
        expected.insert("svg/other.txt", "another module");
        QVERIFY(writeTree(expectedRoot.path(), expected));
        const QMap<QString, QString> newSnapshot = FileTree::snapshot(expectedRoot.path());
        QCOMPARE(after.keys(), newSnapshot.keys());
        for (const QString &key : newSnapshot.keys()) {
            if (!QFileInfo(expectedRoot.path() + '/' + key).isDir())
                QCOMPARE(after.value(key), newSnapshot.value(key));
        }
        // The package an install consumed goes with it, also when the start finished it.
        QVERIFY(!QFileInfo::exists(package));
    } else {
        QCOMPARE(after, oldSnapshot);
        QVERIFY(QFileInfo::exists(package));
    }
    QVERIFY(!QFileInfo::exists(target + '/' + StagedInstall::stagingFolderName()));
}

void TestStagedInstall::heldFileKeepsOldTreeUntilLaterStart_data()
{
    QTest::addColumn<int>("releaseAfterMs"); // -1: held until the commit has given up

    QTest::newRow("held throughout the commit") << -1;
    // Only Windows lets go of a file while the commit waits for it.
#ifdef Q_OS_WIN
    QTest::newRow("let go while the commit waits") << 300;
#endif
}

void TestStagedInstall::heldFileKeepsOldTreeUntilLaterStart()
{
    QFETCH(int, releaseAfterMs);

    // The held file sorts last, so the others would be moved before it was met.
    const Tree oldTree{{"fonts/a.txt", "old a"},
                       {"fonts/gone.txt", "gone"},
                       {"fonts/sub/b.txt", "old b"},
                       {"fonts/z.txt", "old z"}};
    QVERIFY(writeTree(target, oldTree));
    const Tree newTree{{"fonts/a.txt", "new a"},
                       {"fonts/new/c.txt", "new c"},
                       {"fonts/sub/b.txt", "new b"},
                       {"fonts/z.txt", "new z"}};
    QTemporaryDir expectedRoot;
    QVERIFY(writeTree(expectedRoot.path(), newTree));

    FileHold hold(target + "/fonts/z.txt");
    if (!hold.isHeld())
        QSKIP("this system cannot hold a file against moves here");
    // Taken while held: on Linux the hold shows in the file's permissions.
    const QMap<QString, QString> oldSnapshot = FileTree::snapshot(target);
    std::thread releaser;
    if (releaseAfterMs >= 0) {
        releaser = std::thread([&hold, releaseAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
            hold.release();
        });
    }
    bool committed = false;
    bool inUse = false;
    {
        StagedInstall install(target, "fonts");
        QVERIFY(install.begin());
        QVERIFY(writeTree(install.stagingPath(), newTree));
        install.addRemoval("fonts/gone.txt");
        install.addRecord("fonts", "2.0");
        committed = install.commit();
        inUse = install.fileInUse();
        if (committed)
            install.finish();
        else
            QVERIFY(install.journalWritten());
    }
    if (releaser.joinable())
        releaser.join();

    if (releaseAfterMs >= 0) {
        QVERIFY(committed);
        QCOMPARE(withoutStaging(target), FileTree::snapshot(expectedRoot.path()));
        return;
    }
    QVERIFY(!committed);
#ifdef Q_OS_WIN
    QVERIFY(inUse);
#else
    Q_UNUSED(inUse);
#endif
    // Old, not half: every file the install would have replaced or removed is back in place.
    QCOMPARE(withoutStaging(target), oldSnapshot);
    // A start while the file is still held changes nothing and records nothing.
    QVERIFY(StagedInstall::recoverInterrupted(target, scratch->path()).isEmpty());
    QCOMPARE(withoutStaging(target), oldSnapshot);

    // The first start after the file is free completes the install.
    hold.release();
    const QList<InstallRecord> records = StagedInstall::recoverInterrupted(target, scratch->path());
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().version, QString("2.0"));
    StagedInstall::forgetCompleted(target);
    QCOMPARE(FileTree::snapshot(target), FileTree::snapshot(expectedRoot.path()));
}

void TestStagedInstall::plantedLinksAreNotFollowed_data()
{
    QTest::addColumn<QString>("linkAt");    // below the target, pointing at a folder elsewhere
    QTest::addColumn<bool>("beginInstall"); // a new install instead of a start's recovery

    QTest::newRow("recovery: staging folder") << ".tolvar-staging" << false;
    QTest::newRow("recovery: an install's folder") << ".tolvar-staging/fonts" << false;
    QTest::newRow("recovery: staged files of a journal") << ".tolvar-staging/fonts/files" << false;
    QTest::newRow("begin: staging folder") << ".tolvar-staging" << true;
    QTest::newRow("begin: the install's folder") << ".tolvar-staging/fonts" << true;
}

// What a link planted in the staging area points at is neither emptied nor moved into the
// module; the link itself goes.
void TestStagedInstall::plantedLinksAreNotFollowed()
{
    QFETCH(QString, linkAt);
    QFETCH(bool, beginInstall);

    const QString outside = scratch->path() + "/outside";
    QVERIFY(writeTree(outside, {{"victim.txt", "not the loader's"},
                                {"fonts/victim.txt", "not the loader's"},
                                {"fonts/files/victim.txt", "not the loader's"}}));
    // A journal that would move the staged victim into the module, were it followed.
    if (linkAt.endsWith("/files"))
        QVERIFY(writeJournal(target, {"record fonts 2.0", "move victim.txt"}));
    QVERIFY(QDir().mkpath(QFileInfo(target + '/' + linkAt).absolutePath()));
    QDir().rmdir(target + '/' + linkAt);
    PLANT_LINK_OR_SKIP(outside, target + '/' + linkAt);
    const QMap<QString, QString> before = FileTree::snapshot(outside);

    if (beginInstall) {
        StagedInstall install(target, "fonts");
        QVERIFY2(install.begin(), qPrintable(install.errorString()));
        QVERIFY(writeFile(install.stagingPath() + "/fonts/a.txt", "new"));
        QVERIFY(QFileInfo(target + "/.tolvar-staging/fonts/files/fonts/a.txt").isFile());
    } else {
        StagedInstall::recoverInterrupted(target, scratch->path());
    }

    QCOMPARE(FileTree::snapshot(outside), before);
    QVERIFY(!FileLinks::isLink(QFileInfo(target + '/' + linkAt)));
    QVERIFY(!QFileInfo::exists(target + "/victim.txt"));
}

void TestStagedInstall::plantedJournalStaysInItsFolders_data()
{
    // Journal lines; {outside} and {downloads} stand for those folders.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("records"); // handed back as "key version"

    QTest::newRow("consumed file outside the download folder")
        << QStringList{"record fonts 2.0", "consumed {outside}/victim.txt"} << QStringList{};
    QTest::newRow("user's file in the download folder")
        << QStringList{"record fonts 2.0", "consumed {downloads}/report.zip"}
        << QStringList{"fonts 2.0"};
    QTest::newRow("encoded line break in a version")
        << QStringList{"record fonts 2.0%0Awinx64%2C999"} << QStringList{};
    QTest::newRow("version without a digit") << QStringList{"record fonts latest"} << QStringList{};
    QTest::newRow("key that names no module folder")
        << QStringList{"record fonts%2C9%0Awinx64 2.0"} << QStringList{};
    QTest::newRow("removal through a linked folder")
        << QStringList{"record fonts 2.0", "remove linked/victim.txt"} << QStringList{};
    QTest::newRow("move into a linked folder")
        << QStringList{"record fonts 2.0", "move linked/new.txt"} << QStringList{};
    QTest::newRow("permissions of a linked folder")
        << QStringList{"record fonts 2.0", "mode linked 0"} << QStringList{};
}

// A journal lies in the user's folder, where any program may have written it: it changes
// nothing outside the module folder and the loader's own packages, and records only versions
// the ledger can take.
void TestStagedInstall::plantedJournalStaysInItsFolders()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, records);

    const QString outside = scratch->path() + "/outside";
    const QString downloads = scratch->path() + "/downloads";
    QVERIFY(writeTree(outside, {{"victim.txt", "not the loader's"}}));
    QVERIFY(writeTree(downloads, {{"report.zip", "the user's report"}}));
    QVERIFY(writeTree(target, {{"fonts/a.txt", "old"}}));
    const bool linked = FileTree::plantLink(outside, target + "/linked");
#ifdef Q_OS_WIN
    // Without the link the rows that go through it show nothing; the others still hold.
    if (!linked && !lines.filter("linked").isEmpty())
        QSKIP(FileTree::NO_LINKS_HERE);
#else
    QVERIFY(linked);
#endif
    for (QString &line : lines)
        line.replace("{outside}", outside).replace("{downloads}", downloads);
    QVERIFY(writeJournal(target, lines));
    // Staged for the move rows: were the journal followed, it would land outside.
    QVERIFY(writeFile(target + "/.tolvar-staging/fonts/files/linked/new.txt", "staged"));
    const QMap<QString, QString> outsideBefore = FileTree::snapshot(outside);
    const QMap<QString, QString> downloadsBefore = FileTree::snapshot(downloads);

    QCOMPARE(recordTexts(StagedInstall::recoverInterrupted(target, downloads)), records);
    QCOMPARE(FileTree::snapshot(outside), outsideBefore);
    QCOMPARE(FileTree::snapshot(downloads), downloadsBefore);
}

int main(int argc, char *argv[])
{
    // Handled before Qt Test sees the arguments, which it would take for its own options and test
    // names. The count of 3 is program, flag and target folder.
    if (argc == 3 && qstrcmp(argv[1], "--commit-child") == 0) {
        QCoreApplication app(argc, argv);
        return commitInChild(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestStagedInstall test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_stagedinstall.moc"
