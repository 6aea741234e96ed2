// The file helpers carry the launcher's state between runs (ledger, start-failure marker) and
// seed module folders. Every case runs on real temporary folders; as CI runs as root, open
// failures come from things in the way rather than from permissions, except where a case
// drops its privileges on purpose.
#include "fileutils.h"
#include "launchedapplication.h"
#include "logfile.h"
#include "messagecapture.h"
#include "patience.h"

#include "filelinks.h"
#include "resumerecord.h"
#include "savedpackages.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <functional>
#include <thread>
#ifndef Q_OS_WIN
#include <csignal>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// Whole seconds in UTC, so neither the time zone nor a file system with coarse time stamps changes
// them. Both lie in the past, so the time a file gets when it is written cannot pass for either.
const QDateTime OLD_TIME(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
const QDateTime NEW_TIME(QDate(2021, 6, 15), QTime(12, 34, 56), Qt::UTC);

// Replaces the content of an existing file and writes the bytes unchanged, with no line break
// conversion. The parent folder must already exist, and a short write counts as failure.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// The marker text keeps a file that cannot be opened from comparing equal to an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool setModificationTime(const QString &path, const QDateTime &time)
{
    QFile file(path);
    // ReadWrite leaves the content in place, where WriteOnly alone would empty the file.
    // ExistingOnly makes a mistyped path fail instead of creating a new file.
    return file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly) &&
           file.setFileTime(time, QFileDevice::FileModificationTime);
}

QDateTime modificationTime(const QString &path)
{
    // A QFileInfo caches what it has read, so each call makes a new one to see the time now on the
    // disk.
    return QFileInfo(path).fileTime(QFileDevice::FileModificationTime).toUTC();
}

// Every entry under `root`, hidden ones included, as sorted relative paths ("dir/" for folders).
QStringList treeOf(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        entries.append(it.fileInfo().isDir() ? relative + '/' : relative);
    }
    // QDirIterator promises no order; sorting lets two listings be compared directly.
    entries.sort();
    return entries;
}

QString quoted(const QString &text)
{
    // The expected warnings carry the path in double quotes, the way QDebug prints a QString.
    return '"' + text + '"';
}

// Runs `check` as the unprivileged user "nobody" in a child process (directly when this process
// is not root already) and returns its result: 0 for success, otherwise the failing step. On
// Windows the read-only attribute stops an administrator too, so it runs directly there.
int runUnprivileged(const std::function<int()> &check)
{
#ifdef Q_OS_WIN
    return check();
#else
    if (geteuid() != 0)
        return check();
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(100);
        _exit(check());
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -2;
    return WEXITSTATUS(status);
#endif
}

// The child side of saveTextFileSurvivesKill: announces the write, then replaces the file.
int saveLargeTextAndExit(const QString &path, qsizetype length)
{
    // Each letter takes one byte in UTF-8, so the finished file is exactly `length` bytes long.
    // The parent recognises a completed write by that size.
    const QString text(length, QLatin1Char('n'));
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    out.write("writing\n");
    // The parent waits for this line before it kills the process, so it has to leave the buffer
    // before the save begins.
    out.flush();
    const bool saved = saveTextFile(path, text);
    out.write(saved ? "done\n" : "failed\n");
    return saved ? 0 : 1;
}

// Writes one of the loader's own files below the user's folder `root`.
// A user folder ("Tolvar") with the folders the loader writes in, and beside it a folder of
// someone else's holding victim.txt, which no write of the loader may reach.
struct PlantingGround
{
    QTemporaryDir dir;
    QString root = dir.filePath("Tolvar");
    QString outside = dir.filePath("outside");

    bool make()
    {
        if (!dir.isValid())
            return false;
        for (const QString &folder :
             {outside, root + "/assets", root + "/logs", root + "/Downloads"}) {
            if (!QDir().mkpath(folder))
                return false;
        }
        return writeFile(outside + "/victim.txt", "not the loader's");
    }
};

using OwnFileWrite = std::function<void(const QString &root)>;

} // namespace

Q_DECLARE_METATYPE(OwnFileWrite)

class TestFileUtils : public QObject
{
    Q_OBJECT
private slots:
    void init();

    void ensureDirectory_data();
    void ensureDirectory();

    void copyTreeIntoEmptyTarget();
    void copyOverwrite_data();
    void copyOverwrite();
    void copyFromMissingSource();
    void copyIntoUnmakeableTarget();
    void copyReportsFailedFileAndGoesOn();

    void readText_data();
    void readText();

    void saveText_data();
    void saveText();
    void saveTextFailure_data();
    void saveTextFailure();
    void saveTextFileSurvivesKill();
    void holdsText_data();
    void holdsText();

    void updateTimesTopLevelOnly();
    void updateTimesMissingFolder();
    void updateTimesReadOnlyFile();

    void writesReplacePlantedLinks_data();
    void writesReplacePlantedLinks();
    void updateTimesLeaveLinkTargets_data();
    void updateTimesLeaveLinkTargets();
    void writesNeverFollowALinkPlantedMeanwhile_data();
    void writesNeverFollowALinkPlantedMeanwhile();

private:
    // Shared by all cases and not emptied between them, so each case or row works under a path of
    // its own. The cases that need other ownership or repeat a file name make their own folder.
    QTemporaryDir temp;
};

// Running before every case keeps the warning pattern in force for each of them. Messages a case
// announces with ignoreMessage() are exempt.
void TestFileUtils::init()
{
    QVERIFY(temp.isValid());
    // A warning no case expects is a fault too (for example one from a skipped overwrite).
    QTest::failOnWarning(QRegularExpression(".*"));
}

void TestFileUtils::ensureDirectory_data()
{
    // Both paths are relative to the temporary folder; an empty `path` stands for that folder
    // itself.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("fileInTheWay");
    QTest::addColumn<bool>("expected");

    QTest::newRow("three missing levels") << "ensure1/a/b/c"
                                          << "" << true;
    QTest::newRow("existing folder") << ""
                                     << "" << true;
    QTest::newRow("file of that name") << "ensure2/ver.z"
                                       << "ensure2/ver.z" << false;
    // The name x is free, but its parent f is a file, so no folder can be created beneath it.
    QTest::newRow("file where a parent should be") << "ensure3/f/x"
                                                   << "ensure3/f" << false;
}

void TestFileUtils::ensureDirectory()
{
    QFETCH(QString, path);
    QFETCH(QString, fileInTheWay);
    QFETCH(bool, expected);

    if (!fileInTheWay.isEmpty()) {
        // Creates only the folder that will hold the blocking file: for "ensure3/f" that is
        // ensure3.
        QVERIFY(QDir().mkpath(QFileInfo(temp.filePath(fileInTheWay)).path()));
        QVERIFY(writeFile(temp.filePath(fileInTheWay), "x"));
    }
    const QString folder = path.isEmpty() ? temp.path() : temp.filePath(path);
    QCOMPARE(ensureDirectoryExists(folder), expected);
    QCOMPARE(QFileInfo(folder).isDir(), expected);
    // The blocking file must survive with its content; deleting it to make room would be data
    // loss.
    if (!fileInTheWay.isEmpty())
        QCOMPARE(readFile(temp.filePath(fileInTheWay)), QByteArray("x"));
}

void TestFileUtils::copyTreeIntoEmptyTarget()
{
    const QString source = temp.filePath("tree/source");
    const QString target = temp.filePath("tree/target/fonts");
    // The length is given because the first byte is zero, which would otherwise end the literal at
    // once. The CR LF pairs would reveal a copy made in text mode.
    const QByteArray binary("\x00\r\n\xff\x89PNG\r\n", 10);
    QVERIFY(QDir().mkpath(source + "/empty"));
    QVERIFY(QDir().mkpath(source + "/sub/deeper"));
    QVERIFY(QDir().mkpath(source + "/.git"));
    QVERIFY(writeFile(source + "/a.txt", "字体 a\n"));
    QVERIFY(writeFile(source + "/sub/deeper/b.bin", binary));
    QVERIFY(writeFile(source + "/.hidden", "h"));
    QVERIFY(writeFile(source + "/sub/.hidden-inner", "h"));
    QVERIFY(writeFile(source + "/.git/config", "c"));
    const QStringList sourceBefore = treeOf(source);

    // Neither the target nor its parent exists yet, so the copy has to create both. With
    // overwriting off, files that are not there yet are still copied.
    QVERIFY(copyDirectoryWithIterator(source, target, false));

    // The empty folder is copied too, but hidden entries are left out at every depth. .git/config
    // has no hidden name of its own; it is missing because its folder is not entered.
    QCOMPARE(treeOf(target),
             QStringList({"a.txt", "empty/", "sub/", "sub/deeper/", "sub/deeper/b.bin"}));
    QCOMPARE(readFile(target + "/a.txt"), QByteArray("字体 a\n"));
    QCOMPARE(readFile(target + "/sub/deeper/b.bin"), binary);
    QCOMPARE(treeOf(source), sourceBefore);
}

void TestFileUtils::copyOverwrite_data()
{
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("overwrite off keeps the old file") << false << QByteArray("old");
    QTest::newRow("overwrite on replaces it") << true << QByteArray("new content");
}

void TestFileUtils::copyOverwrite()
{
    QFETCH(bool, overwrite);
    QFETCH(QByteArray, expected);

    // The row's name is part of the path, so the second row does not start from the tree the first
    // one left.
    const QString source = temp.filePath(QTest::currentDataTag() + QString("/source"));
    const QString target = temp.filePath(QTest::currentDataTag() + QString("/target"));
    QVERIFY(QDir().mkpath(source + "/sub"));
    QVERIFY(QDir().mkpath(target + "/sub"));
    QVERIFY(writeFile(source + "/sub/a.txt", "new content"));
    QVERIFY(writeFile(source + "/b.txt", "b"));
    QVERIFY(writeFile(target + "/sub/a.txt", "old"));
    QVERIFY(writeFile(target + "/only-in-target.txt", "keep"));

    // A file that is kept because overwriting is off is no failure: the result is true in both
    // rows.
    QVERIFY(copyDirectoryWithIterator(source, target, overwrite));

    QCOMPARE(readFile(target + "/sub/a.txt"), expected);
    QCOMPARE(readFile(target + "/b.txt"), QByteArray("b"));
    // The copy merges into the target and does not remove files the source lacks.
    QCOMPARE(readFile(target + "/only-in-target.txt"), QByteArray("keep"));
    QCOMPARE(readFile(source + "/sub/a.txt"), QByteArray("new content"));
}

void TestFileUtils::copyFromMissingSource()
{
    const QString target = temp.filePath("missing-source/target/a/b");
    // A missing source counts as an empty one: the copy succeeds and still creates the target with
    // its parents.
    QVERIFY(copyDirectoryWithIterator(temp.filePath("missing-source/nothing"), target, true));
    QVERIFY(QFileInfo(target).isDir());
    QCOMPARE(treeOf(target), QStringList());
}

void TestFileUtils::copyIntoUnmakeableTarget()
{
    const QString source = temp.filePath("unmakeable/source");
    const QString target = temp.filePath("unmakeable/target");
    QVERIFY(QDir().mkpath(source));
    QVERIFY(writeFile(source + "/a.txt", "a"));
    QVERIFY(writeFile(target, "a file where the target folder should be"));

    // No warning is announced here, so this failure has to be reported by the return value alone.
    QVERIFY(!copyDirectoryWithIterator(source, target, true));
    QCOMPARE(readFile(target), QByteArray("a file where the target folder should be"));
}

void TestFileUtils::copyReportsFailedFileAndGoesOn()
{
    const QString source = temp.filePath("failing/source");
    const QString target = temp.filePath("failing/target");
    QVERIFY(QDir().mkpath(source));
    QVERIFY(QDir().mkpath(target + "/a.txt/inside"));
    QVERIFY(writeFile(source + "/a.txt", "a"));
    QVERIFY(writeFile(source + "/b.txt", "b"));

    // A folder stands where the file a.txt must go, so replacing it fails.
    QTest::ignoreMessage(QtWarningMsg,
                         ("拷贝失败: " + quoted(source + "/a.txt")).toUtf8().constData());
    QVERIFY(!copyDirectoryWithIterator(source, target, true));
    QCOMPARE(readFile(target + "/b.txt"), QByteArray("b"));
    QVERIFY(QFileInfo(target + "/a.txt/inside").isDir());
}

void TestFileUtils::readText_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected");

    QTest::newRow("UTF-8") << true << QByteArray("fonts,1.2\n字体库") << "fonts,1.2\n字体库";
    // The literal is split because the f of "first" is a hexadecimal digit and would be taken as
    // part of the \xBF escape.
    QTest::newRow("UTF-8 byte-order mark dropped") << true
                                                   << QByteArray("\xEF\xBB\xBF"
                                                                 "first")
                                                   << "first";
    // Zero bytes would end the literal early, so the length is given: 2 bytes for the mark and 2
    // for each of the 4 characters.
    QTest::newRow("UTF-16 LE byte-order mark") << true
                                               << QByteArray("\xFF\xFE"
                                                             "s\0e\0c\0\n\0",
                                                             10)
                                               << "sec\n";
    QTest::newRow("UTF-16 BE byte-order mark")
        << true << QByteArray("\xFE\xFF\0t\0h\0i", 8) << "thi";
    QTest::newRow("CR LF read as LF") << true << QByteArray("a\r\nb\r\n") << "a\nb\n";
    QTest::newRow("empty file") << true << QByteArray() << "";
    // A missing file reads as empty text without a warning, so the caller cannot tell it from an
    // empty file by the result.
    QTest::newRow("missing file") << false << QByteArray() << "";
}

void TestFileUtils::readText()
{
    QFETCH(bool, create);
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);

    const QString path = temp.filePath(QString("read-%1.txt").arg(QTest::currentDataTag()));
    if (create)
        QVERIFY(writeFile(path, content));
    QCOMPARE(readTextFileToString(path), expected);
}

void TestFileUtils::saveText_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

#ifdef Q_OS_WIN
    const QByteArray lineBreak("\r\n");
#else
    const QByteArray lineBreak("\n");
#endif
    // A null QByteArray in `existing` means that no file is there before the save.
    QTest::newRow("line break in the platform's form") << QByteArray() << "a\nb"
                                                       << "a" + lineBreak + "b";
    QTest::newRow("UTF-8 without byte-order mark")
        << QByteArray() << "first" << QByteArray("first");
    QTest::newRow("Chinese in UTF-8")
        << QByteArray() << "字体库" << QByteArray("\xE5\xAD\x97\xE4\xBD\x93\xE5\xBA\x93");
    // 29 old bytes give way to 6 new ones; writing over them without truncating would leave 23
    // bytes of the old ledger behind.
    QTest::newRow("longer file replaced, not overlaid")
        << QByteArray("loader,1.0.7\nwinx64,10.20.30\n") << "second" << QByteArray("second");
    QTest::newRow("empty text empties the file") << QByteArray("third") << "" << QByteArray();
}

void TestFileUtils::saveText()
{
    QFETCH(QByteArray, existing);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    const QString path = temp.filePath(QString("save-%1.txt").arg(QTest::currentDataTag()));
    // isNull() and not isEmpty(), so that a row could also ask for an existing file with no
    // content.
    if (!existing.isNull())
        QVERIFY(writeFile(path, existing));
    QVERIFY(saveTextFile(path, text));
    QCOMPARE(readFile(path), bytes);
    QCOMPARE(readTextFileToString(path), text);
    // Nothing of the write is left beside the file.
    QCOMPARE(QDir(temp.path()).entryList({"save-*"}, QDir::Files | QDir::Hidden).size(),
             QDir(temp.path()).entryList({"save-*.txt"}, QDir::Files).size());
}

void TestFileUtils::saveTextFailure_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("folderInTheWay");
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<int>("fileSizeLimit"); // bytes a write may reach; 0 for no limit

    QTest::newRow("folder does not exist") << "missing/run.locked"
                                           << "" << QByteArray() << 0;
    QTest::newRow("a folder where the file should be") << "ver.z"
                                                       << "ver.z" << QByteArray() << 0;
    // The file's own name fits the file system's limit, but the name of the temporary file
    // that is renamed over it at the end does not: the write cannot be completed, so the
    // old content must still be there, whole.
    QTest::newRow("new content cannot be committed")
        << QString(250, 'v') << "" << QByteArray("loader,1.0.7\nfonts,1.2\n") << 0;
    // The text is only handed to the disk when the file is completed, and that write fails
    // part-way (EFBIG, as ENOSPC on a full disk): a torn file must not replace the old one.
    QTest::newRow("write fails when the text reaches the disk")
        << "ver.z"
        << "" << QByteArray("loader,1.0.7\nfonts,1.2\n") << 3;
}

void TestFileUtils::saveTextFailure()
{
    QFETCH(QString, name);
    QFETCH(QString, folderInTheWay);
    QFETCH(QByteArray, existing);
    QFETCH(int, fileSizeLimit);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(name);
    if (!folderInTheWay.isEmpty())
        QVERIFY(QDir().mkpath(dir.filePath(folderInTheWay)));
    if (!existing.isNull())
        QVERIFY(writeFile(path, existing));

#ifdef Q_OS_WIN
    if (fileSizeLimit > 0)
        QSKIP("Windows has no per-process file size limit that makes a write fail");
    QTest::ignoreMessage(QtWarningMsg, ("无法打开文件: " + quoted(path)).toUtf8().constData());
    const bool saved = saveTextFile(path, "second");
#else
    QTest::ignoreMessage(QtWarningMsg, ("无法打开文件: " + quoted(path)).toUtf8().constData());
    rlimit previousLimit{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    if (fileSizeLimit > 0) {
        // Writes past the limit then fail with EFBIG instead of ending the process.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previousLimit;
        limit.rlim_cur = rlim_t(fileSizeLimit);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    const bool saved = saveTextFile(path, "second");
    if (fileSizeLimit > 0) {
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
        std::signal(SIGXFSZ, SIG_DFL);
    }
#endif
    QVERIFY(!saved);

    if (!folderInTheWay.isEmpty())
        QVERIFY(QFileInfo(path).isDir());
    else if (existing.isNull())
        QVERIFY(!QFileInfo::exists(path));
    else
        QCOMPARE(readFile(path), existing);
}

// A loader killed while it writes the ledger must leave the previous ledger, not a torn one.
void TestFileUtils::saveTextFileSurvivesKill()
{
    const QString path = temp.filePath("killed-ver.z");
    const QByteArray old("loader,1.0.7\nwinx64,1.1\njetrt,2.0\n");
    QVERIFY(writeFile(path, old));
    const qsizetype length = 48 * 1024 * 1024;

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {"--save-large-text", path, QString::number(length)});
    QVERIFY(child.waitForStarted());
    while (!child.canReadLine())
        QVERIFY2(child.waitForReadyRead(PATIENCE_MS), "the child never started writing");
    QCOMPARE(child.readLine().trimmed(), QByteArray("writing"));
    child.kill();
    QVERIFY(child.waitForFinished(PATIENCE_MS));

    const QFileInfo info(path);
    QVERIFY(info.isFile());
    if (info.size() == length) {
        // The kill came after the commit; the file is then the new one, complete.
        qInfo("the writer finished before it was killed");
    } else {
        QCOMPARE(readFile(path), old);
    }
#ifndef Q_OS_WIN
    // Windows has no unnamed temporary files: there QSaveFile writes into a named one, which a
    // killed writer leaves behind beside the intact ledger.
    QCOMPARE(QDir(temp.path()).entryList({"killed-ver.z*"}, QDir::Files | QDir::Hidden),
             QStringList{"killed-ver.z"});
#endif
}

void TestFileUtils::holdsText_data()
{
    QTest::addColumn<QByteArray>("existing");
    QTest::addColumn<QString>("text");

    // The ledger's own shape, and the near misses a shortcut must not take for it.
    const QString ledger("loader,1.0.7\nwinx64,1.0.0\n");
    QTest::newRow("same ledger") << QByteArray("loader,1.0.7\nwinx64,1.0.0\n") << ledger;
    QTest::newRow("same Chinese text")
        << QByteArray("\xE5\xAD\x97\xE4\xBD\x93\xE5\xBA\x93") << "字体库";
    // QByteArray("") is empty but not null, so an empty file is created here, unlike in the two
    // rows below.
    QTest::newRow("empty file, empty text") << QByteArray("") << "";
    QTest::newRow("missing file") << QByteArray() << ledger;
    // The answer must be no although there is no text to lose, since saving would create the file.
    QTest::newRow("missing file, empty text") << QByteArray() << "";
    QTest::newRow("one version differs") << QByteArray("loader,1.0.7\nwinx64,1.0.1\n") << ledger;
    // The file begins with the whole text, so comparing only as many bytes as the text has would
    // wrongly say yes.
    QTest::newRow("file goes on past the text")
        << QByteArray("loader,1.0.7\nwinx64,1.0.0\ncore,1.0\n") << ledger;
    QTest::newRow("file stops short of the text")
        << QByteArray("loader,1.0.7\nwinx64,1.0.0") << ledger;
    // readTextFileToString() drops the mark and would return equal text, but a save writes the
    // file without it, so the bytes change.
    QTest::newRow("byte-order mark")
        << QByteArray("\xEF\xBB\xBFloader,1.0.7\nwinx64,1.0.0\n") << ledger;
    QTest::newRow("other line breaks") << QByteArray("loader,1.0.7\r\nwinx64,1.0.0\r\n") << ledger;
    QTest::newRow("text in another encoding") << QByteArray("\xD7\xD6\xCC\xE5\xBF\xE2") << "字体库";
}

void TestFileUtils::holdsText()
{
    QFETCH(QByteArray, existing);
    QFETCH(QString, text);

    // The answer must be exactly "saving would change nothing on the disk": a save left out
    // on a wrong yes would lose a version, which is what the real save decides.
    const QString path = temp.filePath(QString("holds-%1.txt").arg(QTest::currentDataTag()));
    if (!existing.isNull())
        QVERIFY(writeFile(path, existing));
    // Asked before the save, which would make the answer yes in every row. The expected value then
    // comes from the disk: with winx64,1.0.1 on file, the save turns it into 1.0.0, the bytes
    // differ from `existing`, and the answer had to be no.
    const bool holds = fileHoldsText(path, text);
    const bool existed = QFileInfo::exists(path);
    QVERIFY(saveTextFile(path, text));
    QCOMPARE(holds, existed && readFile(path) == existing);
}

void TestFileUtils::updateTimesTopLevelOnly()
{
    const QString folder = temp.filePath("times/fonts");
    QVERIFY(QDir().mkpath(folder + "/sub"));
    const QStringList files = {"top.txt", "sub/inner.txt", ".hidden"};
    for (const QString &file : files) {
        QVERIFY(writeFile(folder + "/" + file, "content of " + file.toUtf8()));
        // Set after the content is written, because writing moves the modification time to now.
        QVERIFY(setModificationTime(folder + "/" + file, OLD_TIME));
    }

    updateAllFilesTime(folder, NEW_TIME);

    // Only the visible file directly in the folder gets the new time; the one in the subfolder and
    // the hidden one keep theirs.
    QCOMPARE(modificationTime(folder + "/top.txt"), NEW_TIME);
    QCOMPARE(modificationTime(folder + "/sub/inner.txt"), OLD_TIME);
    QCOMPARE(modificationTime(folder + "/.hidden"), OLD_TIME);
    // Setting a time needs an open file, and opening it the wrong way would empty it.
    for (const QString &file : files)
        QCOMPARE(readFile(folder + "/" + file), "content of " + file.toUtf8());
}

void TestFileUtils::updateTimesMissingFolder()
{
    const QString folder = temp.filePath("times-missing/fonts");
    QTest::ignoreMessage(QtWarningMsg, ("目录不存在: " + quoted(folder)).toUtf8().constData());
    updateAllFilesTime(folder, NEW_TIME);
    QVERIFY(!QFileInfo::exists(folder));
}

// Permissions do not stop root, so this case runs as "nobody".
void TestFileUtils::updateTimesReadOnlyFile()
{
    const int failedStep = runUnprivileged([] {
        QTemporaryDir dir(QDir::tempPath() + "/tst_fileutils-XXXXXX");
        if (!dir.isValid())
            return 1;
        const QString readOnly = dir.filePath("a-read-only.txt");
        const QString writable = dir.filePath("b-writable.txt");
        if (!writeFile(readOnly, "r") || !writeFile(writable, "w"))
            return 2;
        if (!setModificationTime(readOnly, OLD_TIME) || !setModificationTime(writable, OLD_TIME))
            return 3;
        if (!QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ReadGroup))
            return 4;
        // Wine run by root keeps the read-only attribute as permission bits that root ignores.
        if (QFile probe(readOnly); probe.open(QIODevice::ReadWrite | QIODevice::ExistingOnly))
            return 101;

        QStringList warnings;
        {
            const MessageCapture capture(QtWarningMsg);
            updateAllFilesTime(dir.path(), NEW_TIME);
            warnings = capture.lines();
        }

        if (warnings != QStringList{R"(无法打开文件: "a-read-only.txt")"})
            return 5;
        if (modificationTime(writable) != NEW_TIME || modificationTime(readOnly) != OLD_TIME)
            return 6;
        if (readFile(readOnly) != "r" || readFile(writable) != "w")
            return 7;
        return 0;
    });
    QVERIFY2(failedStep != 100, "could not switch to the user nobody");
    if (failedStep == 101)
        QSKIP("a read-only file stays writable for this user (Wine run by root)");
    QCOMPARE(failedStep, 0);
}

void TestFileUtils::writesReplacePlantedLinks_data()
{
    QTest::addColumn<QString>("place"); // below the user's folder, where the link is planted
    QTest::addColumn<bool>("toFolder"); // the link points at a folder instead of a file
    QTest::addColumn<OwnFileWrite>("write");

    QTest::newRow("ledger") << "assets/ver.z" << false << OwnFileWrite([](const QString &root) {
        QVERIFY(saveTextFile(root + "/assets/ver.z", "loader,1.0.7\n"));
    });
    QTest::newRow("start-failure marker")
        << "assets/run.locked" << false << OwnFileWrite([](const QString &root) {
               QVERIFY(saveTextFile(root + "/assets/run.locked", "first"));
           });
    QTest::newRow("run record") << "assets/run.process" << false
                                << OwnFileWrite([](const QString &root) {
                                       QVERIFY(LaunchedApplication::record(
                                           root + "/assets", QCoreApplication::applicationPid()));
                                   });
    const OwnFileWrite logLine = [](const QString &root) {
        LogFile log(LogFile::defaultPath(root));
        QVERIFY(log.write(QtInfoMsg, "a line"));
    };
    QTest::newRow("log file") << "logs/loader.log" << false << logLine;
    QTest::newRow("log folder") << "logs" << true << logLine;
    QTest::newRow("resume record")
        << "Downloads/fonts.zip.part.tolvar-resume" << false
        << OwnFileWrite([](const QString &root) {
               ResumeRecord record;
               record.address = "http://127.0.0.1/fonts.zip";
               record.validator = "\"v1\"";
               record.validatorIsEtag = true;
               record.bytesWritten = 1;
               record.created = QDateTime::currentDateTimeUtc();
               QVERIFY(record.save(root + "/Downloads/fonts.zip.part.tolvar-resume"));
           });
    QTest::newRow("saved-packages record")
        << "Downloads/.tolvar-saved" << false << OwnFileWrite([](const QString &root) {
               QVERIFY(writeFile(root + "/Downloads/fonts.zip", "package"));
               SavedPackages::remember(root + "/Downloads", "fonts.zip",
                                       root + "/Downloads/fonts.zip");
           });
}

// A link planted where the loader keeps a file (or the folder of its log) of its own is removed,
// with a log line; what it points at stays as it was, and the loader's file takes its place.
void TestFileUtils::writesReplacePlantedLinks()
{
    QFETCH(QString, place);
    QFETCH(bool, toFolder);
    QFETCH(OwnFileWrite, write);
#ifdef Q_OS_WIN
    QSKIP("QFile::link makes a shortcut on Windows, a plain file that writes do not follow");
#endif

    PlantingGround ground;
    QVERIFY(ground.make());
    const QString &root = ground.root;
    const QString &outside = ground.outside;
    const QString link = root + '/' + place;
    QDir(link).removeRecursively();
    QVERIFY(QFile::link(toFolder ? outside : outside + "/victim.txt", link));
    const QStringList before = treeOf(outside);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^移除外来链接 "));
    write(root);
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(treeOf(outside), before);
    QCOMPARE(readFile(outside + "/victim.txt"), QByteArray("not the loader's"));
    const QFileInfo written(link);
    QVERIFY(!FileLinks::isLink(written));
    QVERIFY(toFolder ? written.isDir() : written.size() > 0);
}

void TestFileUtils::updateTimesLeaveLinkTargets_data()
{
    QTest::addColumn<bool>("symbolic");

    QTest::newRow("symbolic link to a file elsewhere") << true;
    QTest::newRow("second name of a file elsewhere") << false;
}

// A link among a module's files is not ours to refresh: the time of what it points at stays,
// and the module's own files get theirs.
void TestFileUtils::updateTimesLeaveLinkTargets()
{
#ifndef Q_OS_LINUX
    QSKIP("Linux only: links made with the system's calls, checked by the Linux open");
#else
    QFETCH(bool, symbolic);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath("fonts");
    const QString victim = dir.filePath("outside/victim.txt");
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QDir().mkpath(dir.filePath("outside")));
    QVERIFY(writeFile(folder + "/own.txt", "own"));
    QVERIFY(writeFile(victim, "not the module's"));
    QVERIFY(setModificationTime(folder + "/own.txt", OLD_TIME));
    QVERIFY(setModificationTime(victim, OLD_TIME));
    const QString planted = folder + "/planted.txt";
    if (symbolic)
        QVERIFY(QFile::link(victim, planted));
    else
        QVERIFY(::link(QFile::encodeName(victim).constData(),
                       QFile::encodeName(planted).constData()) == 0);

    QTest::ignoreMessage(QtWarningMsg, qPrintable("拒绝经由外来链接打开 " + quoted(planted)));
    QTest::ignoreMessage(QtWarningMsg, R"(无法打开文件: "planted.txt")");
    updateAllFilesTime(folder, NEW_TIME);

    QCOMPARE(modificationTime(folder + "/own.txt"), NEW_TIME);
    QCOMPARE(modificationTime(victim), OLD_TIME);
    QCOMPARE(readFile(victim), QByteArray("not the module's"));
#endif
}

void TestFileUtils::writesNeverFollowALinkPlantedMeanwhile_data()
{
    QTest::addColumn<QString>("place"); // below the user's folder
    QTest::addColumn<OwnFileWrite>("write");

    // Whether each write succeeds depends on the moment; only where it lands counts here.
    QTest::newRow("ledger") << "assets/ver.z" << OwnFileWrite([](const QString &root) {
        saveTextFile(root + "/assets/ver.z", "loader,1.0.7\n");
    });
    QTest::newRow("run record") << "assets/run.process" << OwnFileWrite([](const QString &root) {
        LaunchedApplication::record(root + "/assets", QCoreApplication::applicationPid());
    });
    QTest::newRow("log file") << "logs/loader.log" << OwnFileWrite([](const QString &root) {
        LogFile log(LogFile::defaultPath(root));
        log.write(QtInfoMsg, "a line");
    });
    QTest::newRow("resume record")
        << "Downloads/fonts.zip.part.tolvar-resume" << OwnFileWrite([](const QString &root) {
               ResumeRecord record;
               record.address = "http://127.0.0.1/fonts.zip";
               record.created = QDateTime::currentDateTimeUtc();
               record.save(root + "/Downloads/fonts.zip.part.tolvar-resume");
           });
}

// Another program plants a link at the place of one of the loader's files and takes it away
// again, over and over, while the loader writes that file: no write, whenever the link comes,
// reaches what the link points at.
void TestFileUtils::writesNeverFollowALinkPlantedMeanwhile()
{
#ifndef Q_OS_LINUX
    QSKIP("Linux only: the link is planted with the system's calls from a second thread");
#else
    QFETCH(QString, place);
    QFETCH(OwnFileWrite, write);

    PlantingGround ground;
    QVERIFY(ground.make());
    const QString &root = ground.root;
    const QString victim = ground.outside + "/victim.txt";
    const QStringList before = treeOf(ground.outside);

    const QByteArray link = QFile::encodeName(root + '/' + place);
    const QByteArray target = QFile::encodeName(victim);
    std::atomic<bool> stop{false};
    std::thread planter([&] {
        while (!stop) {
            ::symlink(target.constData(), link.constData());
            ::unlink(link.constData());
        }
    });
    // Every round logs the link it met; thousands of those lines say nothing here.
    {
        const MessageCapture silence;
        QElapsedTimer clock;
        clock.start();
        for (int round = 0; round < 3000 && clock.elapsed() < 3000; ++round)
            write(root);
    }
    stop = true;
    planter.join();

    QCOMPARE(readFile(victim), QByteArray("not the loader's"));
    QCOMPARE(treeOf(ground.outside), before);
#endif
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Checked before any test is set up: as the child of saveTextFileSurvivesKill() the program
    // saves the text and exits. Four arguments are the program's name, the option, the path and
    // the length.
    if (argc == 4 && qstrcmp(argv[1], "--save-large-text") == 0)
        return saveLargeTextAndExit(QString::fromLocal8Bit(argv[2]),
                                    QByteArray(argv[3]).toLongLong());
    TestFileUtils test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fileutils.moc"
