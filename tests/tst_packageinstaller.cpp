/*
 * Runs installPackage() on real packages in a temporary folder and checks the files, the recorded
 * versions and the log lines it leaves, and checks how the record of refused packages is read and
 * written. init() gives every test and data row a new folder tree and module table, so rows do not
 * depend on one another. A typical test builds a package, starts a MessageCapture, installs and
 * compares. Where an install has to fail, a listing of the whole tree taken beforehand must equal
 * the one taken afterwards. The capture has to begin after the preparations and before the
 * install, since log lines are compared in order and often as a complete list.
 */
#include "archivecheck.h"
#include "filetree.h"
#include "loaderfixture.h"
#include "messagecapture.h"
#include "moduletable.h"
#include "packageinstaller.h"
#include "patience.h"
#include "refusedpackages.h"
#include "testhttpserver.h"
#include "testzip.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

#include <functional>
#include <memory>

namespace {

// A name ending in "/" with no data stands for a folder entry.
struct ZipEntry
{
    QString name;
    QByteArray data;
};

// Writes the entries in the order given, which matters to tests where a later entry fails after
// earlier ones. Gives false at the first step that fails and may then leave an unfinished file.
bool writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    QuaZip zip(path);
    // Names in UTF-8, as packages carry them, not in this system's 8-bit code page.
    zip.setUtf8Enabled(true);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const ZipEntry &entry : entries) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.name)))
            return false;
        if (file.write(entry.data) != entry.data.size())
            return false;
        // An archive has one entry open at a time, so this one is closed before the next is
        // opened.
        file.close();
    }
    // Closing writes the archive's directory, so an error there shows only afterwards; asking for
    // it before the close would miss it.
    zip.close();
    return zip.getZipError() == 0;
}

// A missing or unreadable file gives the same empty result as an empty one. Comparing with
// non-empty content therefore also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes the folders above the file and replaces what the file held before.
bool writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Every file, folder and link below `root`, relative to it, with the content of files, so
// that two listings differ when anything was written anywhere below. Without the contents,
// folders end in "/" and links in "@"; links are never followed.
QStringList treeListing(const QString &root, bool withContents = true)
{
    QStringList listing;
    // Hidden entries are listed so that a forgotten staging folder or list file shows up, and
    // system entries so that a link to nowhere does.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        const QString relative = QDir(root).relativeFilePath(info.filePath());
        // Asked before isDir(), which looks through a link and would list a link to a folder as
        // the folder itself.
        if (info.isSymLink() || info.isJunction())
            listing << relative + (withContents ? QStringLiteral(" -> ") + info.symLinkTarget()
                                                : QStringLiteral("@"));
        else if (info.isDir())
            listing << relative + QLatin1Char('/');
        else if (withContents)
            listing << relative + QStringLiteral(" = ") +
                           QString::fromUtf8(readFile(info.filePath()));
        else
            listing << relative;
    }
    // The iterator promises no order, and the listings are compared entry by entry.
    listing.sort();
    return listing;
}

// Puts a text in quotes as the debug stream prints a string, but escapes nothing. Text with quotes
// or backslashes of its own has to be given as the stream would print it.
QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// What happens to the user module folder between two installs of a module.
using Arrange = std::function<void(const QString &userModulePath)>;

} // namespace

// Lets QFETCH carry the function through a data column. The macro has to stand outside any
// namespace.
Q_DECLARE_METATYPE(Arrange)

class PackageInstallerTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void installsZipPackage();
    void suffixDecidesWhatHappens_data();
    void suffixDecidesWhatHappens();
    void recordsVersions_data();
    void recordsVersions();
    void refreshesTimesOfOneModuleFolder_data();
    void refreshesTimesOfOneModuleFolder();
    void failedInstallKeepsPackageAndVersion_data();
    void failedInstallKeepsPackageAndVersion();
    void failedUpdateLeavesModuleAsBefore_data();
    void failedUpdateLeavesModuleAsBefore();
    void unsafePackageIsNotUnpacked_data();
    void unsafePackageIsNotUnpacked();
    void startsInstallerAndRequestsQuit_data();
    void startsInstallerAndRequestsQuit();
    void refusedRecordIsCheckedInput_data();
    void refusedRecordIsCheckedInput();
    void refusedRecordKeepsOneRefusalPerModule();
    void fullUpdateRemovesWhatThePreviousVersionInstalled_data();
    void fullUpdateRemovesWhatThePreviousVersionInstalled();

private:
    // The id has to be in the table, as the pointer is used unchecked. The reference is to the row
    // itself, so it shows the version that an install records later.
    UpdateTask &row(const QString &id) { return *findTaskById(tasks, id); }
    QString packagePath(const QString &fileName) const
    {
        return downloads + QLatin1Char('/') + fileName;
    }
    // Gives a list of one line, so that a test can append the lines that follow and compare the
    // whole log.
    QStringList downloadLine(const UpdateTask &task, const QString &package,
                             const QString &version) const;

    std::unique_ptr<QTemporaryDir> root;
    QString userModulePath;
    QString downloads;
    UpdateTaskList tasks;
};

void PackageInstallerTest::init()
{
    root = std::make_unique<QTemporaryDir>();
    QVERIFY(root->isValid());
    // The Chinese folder name takes the installs in these tests through a path outside ASCII.
    userModulePath = root->filePath(QStringLiteral("文档/Tolvar/assets"));
    downloads = root->filePath(QStringLiteral("Downloads"));
    QVERIFY(QDir().mkpath(userModulePath));
    QVERIFY(QDir().mkpath(downloads));
    // Packages are handed over as local files here; the address matters as text, since the log
    // lines quote each module's url.
    tasks = buildModuleTable(QStringLiteral("http://127.0.0.1:9"));
}

void PackageInstallerTest::cleanup()
{
    root.reset();
}

QStringList PackageInstallerTest::downloadLine(const UpdateTask &task, const QString &package,
                                               const QString &version) const
{
    // The three texts go in with one call, so a percent sign in a path or version is not taken for
    // the next place marker.
    return {QStringLiteral("D: 下载完成 %1 文件: %2 版本: %3")
                .arg(quoted(task.url), quoted(package), quoted(version))};
}

void PackageInstallerTest::installsZipPackage()
{
    // A space and Chinese characters in the package's own name, and further down in an entry's
    // name, show that neither gets lost on the way to disk or log.
    const QString package = packagePath(QStringLiteral("字体 fonts.zip"));
    QVERIFY(writeZip(package, {{QStringLiteral("fonts/"), {}},
                               {QStringLiteral("fonts/a.ttf"), "font a"},
                               {QStringLiteral("fonts/sub/b.ttf"), "font b"},
                               {QStringLiteral("fonts/中文.txt"), "说明"}}));
    // An older file under the same name: the install has to replace it and not stop at it.
    QVERIFY(writeFile(userModulePath + QStringLiteral("/fonts/a.ttf"), "old font a"));
    const UpdateTaskList before = tasks;

    const MessageCapture log;
    installPackage(tasks, row(QStringLiteral("fonts")), package, QStringLiteral("2.1"),
                   userModulePath, nullptr);

    QCOMPARE(readFile(userModulePath + QStringLiteral("/fonts/a.ttf")), QByteArray("font a"));
    QCOMPARE(readFile(userModulePath + QStringLiteral("/fonts/sub/b.ttf")), QByteArray("font b"));
    QCOMPARE(QString::fromUtf8(readFile(userModulePath + QStringLiteral("/fonts/中文.txt"))),
             QStringLiteral("说明"));
    QVERIFY(!QFile::exists(package));
    // The whole table is compared, so a version written to the wrong row is noticed as well.
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        const QString expected =
            tasks.at(i).id == QLatin1String("fonts") ? QStringLiteral("2.1") : before.at(i).version;
        QCOMPARE(tasks.at(i).version, expected);
    }

    const UpdateTask &fonts = row(QStringLiteral("fonts"));
    // The full list fixes the order: download reported, files unpacked, package deleted,
    // installation reported. The count is 4 because the folder entry "fonts/" is counted with the
    // three files.
    QStringList expected = downloadLine(fonts, package, QStringLiteral("2.1"));
    expected << QStringLiteral("D: 成功解压 4 个文件到 %1").arg(quoted(userModulePath))
             << QStringLiteral("D: 文件删除成功 %1").arg(quoted(package))
             << QStringLiteral("D: 安装完成 %1 文件: %2 版本: %3")
                    .arg(quoted(fonts.url), quoted(package), quoted(QStringLiteral("2.1")));
    QCOMPARE(log.typedLines(), expected);
}

// What follows the last dot decides, in any mix of cases; a "zip" earlier in the name does not.
void PackageInstallerTest::suffixDecidesWhatHappens_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("installed");

    QTest::newRow("lower-case zip") << "fonts.zip" << true;
    QTest::newRow("upper-case ZIP") << "FONTS.ZIP" << true;
    QTest::newRow("mixed-case Zip") << "fonts-1.2.Zip" << true;
    QTest::newRow("further suffix after zip") << "fonts.zip.part" << false;
    QTest::newRow("zip in the base name only") << "fonts.zip.bak" << false;
    QTest::newRow("no dot") << "fonts" << false;
    QTest::newRow("other suffix") << "fonts.7z" << false;
}

void PackageInstallerTest::suffixDecidesWhatHappens()
{
    QFETCH(QString, fileName);
    QFETCH(bool, installed);

    const QString package = packagePath(fileName);
    // The content is a valid archive in all rows, so the name alone can make the difference.
    QVERIFY(writeZip(package, {{QStringLiteral("fonts/a.ttf"), "font a"}}));

    const MessageCapture log;
    installPackage(tasks, row(QStringLiteral("fonts")), package, QStringLiteral("2.0"),
                   userModulePath, nullptr);

    // A package of another kind is left where it is, the module keeps the version 0.0 it starts
    // with, and nothing but the download is logged.
    QCOMPARE(QFile::exists(userModulePath + QStringLiteral("/fonts/a.ttf")), installed);
    QCOMPARE(QFile::exists(package), !installed);
    QCOMPARE(row(QStringLiteral("fonts")).version,
             installed ? QStringLiteral("2.0") : QStringLiteral("0.0"));
    if (!installed)
        QCOMPARE(log.typedLines(), downloadLine(row(QStringLiteral("fonts")), package, "2.0"));
}

void PackageInstallerTest::recordsVersions_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("latestVersion");
    QTest::addColumn<QStringList>("expectedVersions"); // "id=version" for every changed row

    QTest::newRow("fonts") << "fonts"
                           << "3.0" << QStringList{"fonts=3.0"};
    // Installing jetrt records its version for core as well, but not the other way round, as the
    // next row shows.
    QTest::newRow("jetrt also sets core") << "jetrt"
                                          << "5.1" << QStringList{"jetrt=5.1", "core=5.1"};
    QTest::newRow("core leaves jetrt") << "core"
                                       << "4.0" << QStringList{"core=4.0"};
    // An empty version is recorded as it comes; the old one is not kept in its place.
    QTest::newRow("empty latest version") << "svg"
                                          << "" << QStringList{"svg="};
    QTest::newRow("empty latest version for jetrt") << "jetrt"
                                                    << "" << QStringList{"jetrt=", "core="};
}

void PackageInstallerTest::recordsVersions()
{
    QFETCH(QString, id);
    QFETCH(QString, latestVersion);
    QFETCH(QStringList, expectedVersions);

    // Two different starting versions, neither used by a row, so an unwanted change to either
    // module is seen.
    row(QStringLiteral("core")).version = QStringLiteral("1.5");
    row(QStringLiteral("jetrt")).version = QStringLiteral("1.4");
    UpdateTaskList expected = tasks;
    for (const QString &pair : expectedVersions) {
        // "svg=" splits into "svg" and an empty text, so the second part exists for an empty
        // version too.
        const QStringList parts = pair.split(QLatin1Char('='));
        findTaskById(expected, parts.at(0))->version = parts.at(1);
    }

    const QString package = packagePath(id + QStringLiteral(".zip"));
    QVERIFY(writeZip(package, {{id + QStringLiteral("/file.bin"), "content"}}));
    const MessageCapture log;
    installPackage(tasks, row(id), package, latestVersion, userModulePath, nullptr);

    // The ids are compared along with the versions: an install must not reorder the rows either.
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        QCOMPARE(tasks.at(i).id, expected.at(i).id);
        QCOMPARE(tasks.at(i).version, expected.at(i).version);
    }
    // The install's own line ends it: nothing empty after it.
    QCOMPARE(log.typedLines().last(),
             QStringLiteral("D: 安装完成 %1 文件: %2 版本: %3")
                 .arg(quoted(row(id).url), quoted(package), quoted(latestVersion)));
}

void PackageInstallerTest::refreshesTimesOfOneModuleFolder_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("refreshedFolder");
    QTest::addColumn<QStringList>("untouchedFolders");

    // A package for core unpacks into the core folder, yet the folder whose file times are renewed
    // is jetrt's. core/old.dll has to keep its time even though core/new.dll arrives beside it.
    QTest::newRow("core refreshes the runtime folder") << "core"
                                                       << "jetrt" << QStringList{"core", "fonts"};
    QTest::newRow("jetrt") << "jetrt"
                           << "jetrt" << QStringList{"core", "fonts"};
    QTest::newRow("fonts") << "fonts"
                           << "fonts" << QStringList{"core", "jetrt"};
}

void PackageInstallerTest::refreshesTimesOfOneModuleFolder()
{
    QFETCH(QString, id);
    QFETCH(QString, refreshedFolder);
    QFETCH(QStringList, untouchedFolders);

    // Whole seconds, so the time survives file systems that store nothing finer and can be
    // compared exactly afterwards.
    const QDateTime old(QDate(2001, 2, 3), QTime(4, 5, 6));
    const QStringList folders{"core", "jetrt", "fonts"};
    for (const QString &folder : folders) {
        const QString path =
            userModulePath + QLatin1Char('/') + folder + QStringLiteral("/old.dll");
        QVERIFY(writeFile(path, "installed earlier"));
        QFile file(path);
        // A file's time can be set through QFile only while the file is open.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    }

    const QString package = packagePath(id + QStringLiteral(".zip"));
    QVERIFY(writeZip(package, {{id + QStringLiteral("/new.dll"), "new"}}));
    // Two seconds earlier than now, because a file system may round the stored time down and a
    // renewed file would then seem older than the install.
    const QDateTime beforeInstall = QDateTime::currentDateTime().addSecs(-2);
    const MessageCapture log;
    installPackage(tasks, row(id), package, QStringLiteral("1.0"), userModulePath, nullptr);
    // The install's own line ends it: nothing empty after it.
    QVERIFY2(log.typedLines().last().startsWith(QStringLiteral("D: 安装完成 ")),
             qPrintable(log.typedLines().last()));

    const auto modified = [this](const QString &folder) {
        // A new QFileInfo for each question, since an existing one may answer from what it read
        // before.
        return QFileInfo(userModulePath + QLatin1Char('/') + folder + QStringLiteral("/old.dll"))
            .lastModified();
    };
    QVERIFY2(modified(refreshedFolder) >= beforeInstall,
             qPrintable(modified(refreshedFolder).toString(Qt::ISODate)));
    for (const QString &folder : untouchedFolders)
        QCOMPARE(modified(folder), old);
}

void PackageInstallerTest::failedInstallKeepsPackageAndVersion_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("kind"); // how the package (or the target) is made unusable
    QTest::addColumn<QString>("errorText");

    const QString missing = QStringLiteral("ZIP 文件不存在或不是有效文件");
    const QString damaged = QStringLiteral("解压失败，ZIP 文件可能已损坏");
    QTest::newRow("package missing") << "fonts.zip"
                                     << "missing" << missing;
    QTest::newRow("package is a folder") << "fonts.zip"
                                         << "folder" << missing;
    QTest::newRow("package not readable") << "fonts.zip"
                                          << "unreadable" << QStringLiteral("ZIP 文件不可读");
    QTest::newRow("target cannot be created")
        << "fonts.zip"
        << "blocked-target" << QStringLiteral("无法创建目标目录");
    QTest::newRow("not a zip at all") << "fonts.zip"
                                      << "garbage" << damaged;
    QTest::newRow("truncated archive") << "fonts.zip"
                                       << "truncated" << damaged;
    // An archive that is readable but holds no file counts as damaged, so an install of nothing
    // does not record a new version. The same goes for one holding folders only.
    QTest::newRow("archive without entries") << "fonts.zip"
                                             << "empty" << damaged;
    QTest::newRow("archive of folders only") << "fonts.zip"
                                             << "folders" << damaged;
}

void PackageInstallerTest::failedInstallKeepsPackageAndVersion()
{
    QFETCH(QString, fileName);
    QFETCH(QString, kind);
    QFETCH(QString, errorText);

    const QString package = packagePath(fileName);
    QString target = userModulePath;
    // The simple kinds make their package here and "missing" makes none. The remaining kinds start
    // from a good archive with two files, which is then spoiled, so the fault under test is the
    // only one.
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(package));
    } else if (kind == QLatin1String("garbage")) {
        QVERIFY(writeFile(package, QByteArray(4096, 'x')));
    } else if (kind == QLatin1String("empty")) {
        QVERIFY(writeZip(package, {}));
    } else if (kind == QLatin1String("folders")) {
        QVERIFY(writeZip(package,
                         {{QStringLiteral("fonts/"), {}}, {QStringLiteral("fonts/sub/"), {}}}));
    } else if (kind != QLatin1String("missing")) {
        QByteArray content(200000, '\0');
        // The bytes run 0, 138, 25 and so on, going through 251 values before they repeat, so the
        // files are neither empty nor one single byte over and over.
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((i * 7919) % 251);
        QVERIFY(writeZip(package, {{QStringLiteral("fonts/a.ttf"), content},
                                   {QStringLiteral("fonts/b.ttf"), content}}));
        if (kind == QLatin1String("truncated")) {
            // A ZIP keeps its directory at the end, so cutting off the second half takes the
            // directory with it.
            QFile file(package);
            QVERIFY(file.resize(file.size() / 2));
        } else if (kind == QLatin1String("unreadable")) {
            QVERIFY(QFile::setPermissions(package, QFile::WriteOwner));
            // Taking away the read permission does not stop root, for whom this row could not fail
            // as it should.
            if (QFileInfo(package).isReadable())
                QSKIP("This user reads files whatever their permissions say (root)");
        } else if (kind == QLatin1String("blocked-target")) {
            // A file where a parent folder of the target has to be.
            QVERIFY(writeFile(root->filePath(QStringLiteral("blocker")), "a file"));
            target = root->filePath(QStringLiteral("blocker/Tolvar/assets"));
        }
    }
    // Taken after the package is made and spoiled, so it shows what the install itself changes. An
    // unreadable package is listed as empty both times.
    const QStringList treeBefore = treeListing(root->path());

    const MessageCapture log;
    const PackageInstallation result = installPackage(tasks, row(QStringLiteral("fonts")), package,
                                                      QStringLiteral("2.0"), target, nullptr);

    // One warning says why, with the module's address and the package, before the error text;
    // the caller is handed the same reason.
    const UpdateTask &fonts = row(QStringLiteral("fonts"));
    const QStringList lines = log.typedLines();
    // Exactly three lines: the download, the warning and the error text. A second warning for one
    // failure would break this.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.first(), downloadLine(fonts, package, "2.0").first());
    const QString why = QStringLiteral("W: 安装失败 %1 文件: %2 原因: %3")
                            .arg(quoted(fonts.url), quoted(package), quoted(errorText));
    // Only the beginning is fixed, so that details may follow the error text; the next lines check
    // that the caller gets the very same wording.
    QVERIFY2(lines.at(1).startsWith(why), qPrintable(lines.at(1)));
    QVERIFY(result.result != PackageInstallResult::Installed);
    QCOMPARE(QStringLiteral("W: ") + result.reason, lines.at(1));
    QCOMPARE(lines.last(), QStringLiteral("D: ") + quoted(errorText));
    QCOMPARE(fonts.version, QStringLiteral("0.0"));
    // One comparison covers several promises: the package is still there, no target folder was
    // made and nothing half unpacked remains.
    QCOMPARE(treeListing(root->path()), treeBefore);
}

void PackageInstallerTest::failedUpdateLeavesModuleAsBefore_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<bool>("installedBefore");
    QTest::addColumn<QString>("reason"); // part of the warning that says why

    const QByteArray good = TestHttpServer::patternBytes(3, 100000);
    // The wrong checksum can be noticed only once the data is unpacked. Placed last, the entry
    // fails after the good files have been dealt with, which is the moment when an update could
    // leave a mixture.
    RawZipEntry damaged{"fonts/z-last.ttf", QByteArray(50000, 'd')};
    damaged.declaredCrc = 1;
    const QByteArray damagedLast =
        makeRawZip({{"fonts/a.ttf", good}, {"fonts/sub/b.ttf", good}, damaged});
    // The new package needs a folder at fonts/sub/b.ttf, where the installed module has a file.
    // fonts/a.ttf comes first and is fine, so its old content has to be there again after the
    // failure.
    QTest::newRow("folder where the module has a file")
        << makeTestZip({{"fonts/a.ttf", "new a"}, {"fonts/sub/b.ttf/inner.ttf", "inner"}}) << true
        << "fonts/sub/b.ttf";
    QTest::newRow("damaged entry after good ones") << damagedLast << true << "fonts/z-last.ttf";
    QTest::newRow("first install, damaged entry after good ones")
        << damagedLast << false << "fonts/z-last.ttf";
    // Four MiB of zeros that claim to be 4096 bytes. The checksum is made to fit those first 4096,
    // so a reader that stopped at the declared size would find nothing wrong; only the data that
    // goes on gives the entry away.
    RawZipEntry bomb{"fonts/bomb.bin", QByteArray(4 * 1024 * 1024, '\0')};
    bomb.declaredSize = 4096;
    bomb.declaredCrc =
        qint64(crc32(0, reinterpret_cast<const Bytef *>(bomb.data.constData()), 4096));
    QTest::newRow("entry that inflates past its declared size")
        << makeRawZip({{"fonts/a.ttf", good}, bomb}) << true << "fonts/bomb.bin";
    // Small on the wire, declaring far more than any disk here holds.
    QList<RawZipEntry> huge;
    for (int i = 0; i < 4096; ++i) {
        RawZipEntry entry{"fonts/huge" + QByteArray::number(i), "tiny"};
        // 4096 entries of almost 4 GiB declare about 16 TiB together. The value stays below
        // 0xFFFFFFFF, which in a ZIP header refers to a separate ZIP64 size.
        entry.declaredSize = 0xFFFFFFF0;
        huge.append(entry);
    }
    QTest::newRow("declared sizes beyond the free space")
        << makeRawZip(huge) << true << "磁盘空间不足";
    QTest::newRow("first install beyond the free space")
        << makeRawZip(huge) << false << "磁盘空间不足";
}

void PackageInstallerTest::failedUpdateLeavesModuleAsBefore()
{
    QFETCH(QByteArray, package);
    QFETCH(bool, installedBefore);
    QFETCH(QString, reason);

    const QString packageFile = packagePath(QStringLiteral("fonts.zip"));
    QVERIFY(writeFile(packageFile, package));
    // On a first install neither the module's folder nor a version exists, so the unchanged tree
    // checked below means that no folder was created.
    if (installedBefore) {
        QVERIFY(writeFile(userModulePath + QStringLiteral("/fonts/a.ttf"), "old a"));
        QVERIFY(writeFile(userModulePath + QStringLiteral("/fonts/sub/b.ttf"), "old b"));
        row(QStringLiteral("fonts")).version = QStringLiteral("1.0");
    }
    // "1.0" for an installed module and the table's starting version for a first install; either
    // has to survive the failure.
    const QString versionBefore = row(QStringLiteral("fonts")).version;
    const QStringList treeBefore = treeListing(root->path());

    const MessageCapture log;
    installPackage(tasks, row(QStringLiteral("fonts")), packageFile, QStringLiteral("2.0"),
                   userModulePath, nullptr);

    QCOMPARE(log.typedLines().last(), QStringLiteral("D: \"解压失败，ZIP 文件可能已损坏\""));
    // The last line is the general error text, so the particular reason is looked for among the
    // warnings. It is escaped because the dot in a name such as "fonts/z-last.ttf" would match any
    // character.
    QVERIFY2(!log.typedLines()
                  .filter(QRegularExpression("^W: .*" + QRegularExpression::escape(reason)))
                  .isEmpty(),
             qPrintable(log.typedLines().join('\n')));
    // File for file as before: no module folder after a failed first install, no staging left.
    QCOMPARE(treeListing(root->path()), treeBefore);
    QCOMPARE(row(QStringLiteral("fonts")).version, versionBefore);
}

void PackageInstallerTest::unsafePackageIsNotUnpacked_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("entryName");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("errorText");

    const QString damaged = QStringLiteral("解压失败，ZIP 文件可能已损坏");
    // Entry names and reasons are written as the debug stream prints them, with quotes and
    // backslashes escaped. The row "backslash" below thus doubles the one backslash that the
    // entry's name holds.
    QTest::newRow("parent folder")
        << "parent-dir.zip"
        << "../escaped.txt" << QStringLiteral("路径含有上级目录 \\\"..\\\"") << damaged;
    QTest::newRow("absolute path")
        << "absolute.zip"
        << "/tmp/tolvar-absolute-entry.txt" << QStringLiteral("绝对路径") << damaged;
    // A name Windows forbids is said to be one, not taken for a damaged archive.
    QTest::newRow("backslash")
        << "backslash.zip"
        << "..\\\\escaped.txt"
        << QStringLiteral(
               "name not allowed on Windows: it holds a backslash, a folder separator there")
        << QStringLiteral("文件名在 Windows 上不允许");
    QTest::newRow("drive letter") << "drive-letter.zip"
                                  << "C:/tolvar-drive-entry.txt" << QStringLiteral("带盘符的路径")
                                  << damaged;
    // The link entry itself is refused, before a later entry could be written through it.
    QTest::newRow("link, then a file through it")
        << "symlink.zip"
        << "fonts/outside" << QStringLiteral("符号链接条目，后续条目可能经由它写到目标目录之外")
        << damaged;
}

void PackageInstallerTest::unsafePackageIsNotUnpacked()
{
    QFETCH(QString, fixture);
    QFETCH(QString, entryName); // as the debug stream prints it
    QFETCH(QString, reason);
    QFETCH(QString, errorText);

    // This path lies outside the temporary folder, where treeListing() does not look. A file left
    // by an earlier run would make the check at the end fail for no reason.
    QFile::remove(QStringLiteral("/tmp/tolvar-absolute-entry.txt"));
    const QString package = packagePath(QStringLiteral("fonts.zip"));
    // Each fixture takes the name fonts.zip, so that it passes as an ordinary package and is
    // judged by its entries.
    QVERIFY(QFile::copy(QStringLiteral(TOLVAR_TEST_DATA "/unsafe-packages/") + fixture, package));
    // An installed file and version to lose: the refusal has to leave both alone.
    QVERIFY(writeFile(userModulePath + QStringLiteral("/fonts/readme.txt"), "installed earlier"));
    row(QStringLiteral("fonts")).version = QStringLiteral("1.0");
    const QStringList treeBefore = treeListing(root->path());

    const MessageCapture log;
    // Refused for what it holds, which the caller remembers so as not to fetch it again.
    const PackageInstallation result =
        installPackage(tasks, row(QStringLiteral("fonts")), package, QStringLiteral("2.0"),
                       userModulePath, nullptr);
    // This result is told apart from other failures because it concerns the package's content; a
    // second attempt with the same file would end the same way.
    QCOMPARE(result.result, PackageInstallResult::RefusedForContent);

    QStringList expected = downloadLine(row(QStringLiteral("fonts")), package, "2.0");
    expected << QStringLiteral("W: 拒绝解压 %1 文件: %2 条目: \"%3\" 原因: \"%4\"")
                    .arg(quoted(row(QStringLiteral("fonts")).url), quoted(package), entryName,
                         reason)
             << QStringLiteral("D: \"%1\"").arg(errorText);
    // The complete log: after the download there is one refusal naming the entry and the reason,
    // then the error text, and no line about unpacking.
    QCOMPARE(log.typedLines(), expected);
    QCOMPARE(QStringLiteral("W: ") + result.reason, expected.at(1));
    QCOMPARE(treeListing(root->path()), treeBefore);
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/tolvar-absolute-entry.txt")));
    QCOMPARE(row(QStringLiteral("fonts")).version, QStringLiteral("1.0"));
}

void PackageInstallerTest::startsInstallerAndRequestsQuit_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("startable");

    QTest::newRow("setup.exe") << "setup.exe" << true;
    QTest::newRow("upper-case EXE") << "SETUP.EXE" << true;
    QTest::newRow("not a program") << "broken.exe" << false;
}

void PackageInstallerTest::startsInstallerAndRequestsQuit()
{
    QFETCH(QString, fileName);
    QFETCH(bool, startable);

    // The installer waits for the test to let it go, so it is still running when its
    // process object's first parent is destroyed, and then leaves a file behind.
    const QString release = root->filePath(QStringLiteral("release"));
    // Written by the installer once it is let go. It proves that the program really ran and
    // outlived the object that started it.
    const QString ran = root->filePath(QStringLiteral("installer ran"));
    const QString package = packagePath(fileName);
#ifdef Q_OS_WIN
    // The loader runs' Windows installer program does what the script does, told the files
    // through the environment that the installer inherits.
    qputenv("TOLVAR_STANDIN_RELEASE", QDir::toNativeSeparators(release).toLocal8Bit());
    qputenv("TOLVAR_INSTALLER_RAN", QDir::toNativeSeparators(ran).toLocal8Bit());
    // The variables belong to the whole test process, so they are taken back even when a check
    // below leaves the function early.
    const auto forget = qScopeGuard([] {
        qunsetenv("TOLVAR_STANDIN_RELEASE");
        qunsetenv("TOLVAR_INSTALLER_RAN");
    });
    QVERIFY(writeFile(package, startable ? installerStandIn() : QByteArray("MZ not a program")));
#else
    // The script waits until the release file exists and then writes the number of its arguments,
    // so "0" says it was started without any.
    const QByteArray script = "#!/bin/sh\n"
                              "while [ ! -e '" +
                              release.toUtf8() +
                              "' ]; do sleep 0.05; done\n"
                              "echo \"$#\" > '" +
                              ran.toUtf8() + "'\n";
    QVERIFY(writeFile(package, startable ? script : QByteArray("MZ not a program")));
#endif
    // The package is given no right to be executed, so the installation cannot count on finding
    // one there.
    QVERIFY(QFile::setPermissions(package, QFile::ReadOwner | QFile::WriteOwner));

    const MessageCapture log;
    bool advanced = false;
    int remainingChildren = -1;
    // Runs once the event loop below has started. A request to quit made before exec() would have
    // no effect, and the loop would then end only through the guard.
    QTimer::singleShot(0, this, [&] {
        auto window = std::make_unique<QObject>();
        installPackage(tasks, row(QStringLiteral("loader")), package, QStringLiteral("1.0.8"),
                       userModulePath, window.get());
        // No process object may be left below the window: destroying a QProcess kills its program,
        // and the installer has to go on after the loader's window is gone.
        remainingChildren = int(window->findChildren<QProcess *>().size());
        window.reset();
        // Set last, so it shows that the whole step ran through before the loop ended.
        advanced = true;
    });
    // The event loop ends only if the installation asked the application to quit; the guard
    // turns a missing request into a failure instead of a hang.
    QTimer guard;
    guard.setSingleShot(true);
    // Exit code 1 tells the guard's end from a requested quit, which gives 0.
    connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
    guard.start(PATIENCE_MS);
    // The quit is expected in all rows, also when the installer could not be started.
    QVERIFY2(QCoreApplication::exec() == 0, "the installation did not ask the application to quit");

    QVERIFY(advanced);
    QCOMPARE(remainingChildren, 0);
    // A start that failed says so, with the module's address; one that worked says nothing.
    QStringList expected = downloadLine(row(QStringLiteral("loader")), package, "1.0.8");
    const QStringList lines = log.typedLines();
    if (!startable) {
        // The text after the reason comes from the system and varies, so the beginning is checked
        // and the line is then taken over into the expected list.
        QCOMPARE(lines.size(), 2);
        const QString why = QStringLiteral("W: 安装程序无法启动 %1 文件: %2 原因: ")
                                .arg(quoted(row(QStringLiteral("loader")).url), quoted(package));
        QVERIFY2(lines.last().startsWith(why), qPrintable(lines.last()));
        expected << lines.last();
    }
    QCOMPARE(lines, expected);
    // The running installer still needs its own file, so the package is not deleted as a ZIP would
    // be. The version stays at 1.0.7, since starting an installer does not mean that it has
    // finished.
    QVERIFY(QFile::exists(package));
    QCOMPARE(row(QStringLiteral("loader")).version, QStringLiteral("1.0.7"));
    if (startable) {
        // Creating this file ends the wait of the installer, which has been running since before
        // its first parent was destroyed.
        QVERIFY(writeFile(release, "go"));
        // Waits for content and not only for the file, because the shell creates the file before
        // it writes to it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(ran).size() > 0, PATIENCE_MS);
        QCOMPARE(readFile(ran), QByteArray("0\n"));
    }
}

// The record of refused packages lies in the user's folder, where anything may have written
// it: only lines the loader could have written count, and only up to a bound.
void PackageInstallerTest::refusedRecordIsCheckedInput_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("read"); // "key version" of each refusal read back

    // 64 hexadecimal digits stand for the 32 bytes of a digest.
    const QByteArray digest = QByteArray(64, 'a');
    QTest::newRow("as the loader writes it")
        << QByteArray("fonts,1.0," + digest + "\nui,2.0-beta," + digest + "\n")
        << QStringList{"fonts 1.0", "ui 2.0-beta"};
    QTest::newRow("windows line ends")
        << QByteArray("fonts,1.0," + digest + "\r\n") << QStringList{"fonts 1.0"};
    QTest::newRow("a module the loader does not have")
        << QByteArray("../../x,1.0," + digest + "\nevil,1.0," + digest + "\n") << QStringList();
    QTest::newRow("no digit in the version")
        << QByteArray("fonts,latest," + digest + "\n") << QStringList();
    QTest::newRow("control character in the version")
        << QByteArray("fonts,1.0\x1b[2J," + digest + "\n") << QStringList();
    // 62 digits still decode to whole bytes, 31 of them, so the length has to be checked and not
    // just the decoding.
    QTest::newRow("digest of the wrong length")
        << QByteArray("fonts,1.0," + digest.left(62) + "\n") << QStringList();
    QTest::newRow("digest that is not hexadecimal")
        << QByteArray("fonts,1.0," + QByteArray(64, 'g') + "\n") << QStringList();
    QTest::newRow("upper-case digest, not ours")
        << QByteArray("fonts,1.0," + QByteArray(64, 'A')) << QStringList();
    QTest::newRow("extra field") << QByteArray("fonts,1.0," + digest + ",x\n") << QStringList();
    // A later line replaces an earlier one for the same module, so at most one refusal is read
    // back for it.
    QTest::newRow("the same module twice, the last counts")
        << QByteArray("fonts,1.0," + digest + "\nfonts,1.1," + digest + "\n")
        << QStringList{"fonts 1.1"};
    // Far larger than any the loader writes: what lies past the bound is not read.
    QTest::newRow("a huge record")
        << QByteArray("fonts,1.0," + digest + "\n" + QByteArray(1 << 20, 'x') + "\nui,1.0," +
                      digest + "\n")
        << QStringList{"fonts 1.0"};
}

void PackageInstallerTest::refusedRecordIsCheckedInput()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, read);

    // The bytes go straight to the record's place, past remember(), since the rows hold lines
    // which that function is not meant to write.
    QVERIFY(writeFile(RefusedPackages::recordPath(userModulePath), record));
    QStringList found;
    // The keys passed here are the modules the record may name; a line with any other key is
    // dropped. What is left is compared in the order in which it was read.
    for (const RefusedPackage &refused :
         RefusedPackages::read(userModulePath, {"fonts", "ui", "sound"}))
        found << refused.key + QLatin1Char(' ') + refused.version;
    QCOMPARE(found, read);
}

void PackageInstallerTest::refusedRecordKeepsOneRefusalPerModule()
{
    const QStringList keys{"fonts", "ui"};
    // In memory the digest is 32 raw bytes, while the record spells it as 64 hexadecimal digits.
    // Reading it back below goes through both conversions.
    const RefusedPackage fonts{"fonts", "1.0", QByteArray(32, '\x01')};
    const RefusedPackage ui{"ui", "2.0", QByteArray(32, '\x02')};
    const RefusedPackage newerFonts{"fonts", "1.1", QByteArray(32, '\x03')};
    QVERIFY(QDir().mkpath(userModulePath));
    QVERIFY(RefusedPackages::remember(userModulePath, keys, fonts));
    QVERIFY(RefusedPackages::remember(userModulePath, keys, ui));
    QVERIFY(RefusedPackages::remember(userModulePath, keys, newerFonts));
    // The newer refusal for fonts replaces the older one and moves to the end, behind ui.
    QCOMPARE(RefusedPackages::read(userModulePath, keys), (QList<RefusedPackage>{ui, newerFonts}));
    QVERIFY(RefusedPackages::forget(userModulePath, keys, "ui"));
    QCOMPARE(RefusedPackages::read(userModulePath, keys), QList<RefusedPackage>{newerFonts});
    // The last refusal forgotten, nothing is left behind.
    QVERIFY(RefusedPackages::forget(userModulePath, keys, "fonts"));
    // The file itself has to be gone, not just empty.
    QVERIFY(!QFileInfo::exists(RefusedPackages::recordPath(userModulePath)));

    // A record that cannot be written says where and why, for the caller's log line.
    const QString nowhere = userModulePath + "/missing-folder";
    // The folder does not exist and is not created for the record, so the attempt fails; its
    // reason has to contain the full path.
    const Attempt notWritten = RefusedPackages::remember(nowhere, keys, fonts);
    QVERIFY(!notWritten);
    QVERIFY2(notWritten.reason.contains(RefusedPackages::recordPath(nowhere)),
             qPrintable(notWritten.reason));
}

// Each row changes the module folder after version 1.0 has been installed. That version brought
// a.ttf, gone.ttf and old/gone-too.ttf, and version 1.1 brings a.ttf and new.ttf. `after` is what
// has to be left below the fonts folder once 1.1 is in.
void PackageInstallerTest::fullUpdateRemovesWhatThePreviousVersionInstalled_data()
{
    QTest::addColumn<Arrange>("between");
    QTest::addColumn<QStringList>("after"); // below the fonts folder
    QTest::addColumn<bool>("listDistrusted");

    const auto append = [](const QByteArray &line) {
        // The line is captured by value, because the returned function is called long after the
        // argument it was made from is gone.
        return [line](const QString &modules) {
            QFile list(modules + "/.fonts.files");
            QVERIFY(list.open(QIODevice::Append));
            list.write(line + '\n');
        };
    };
    // What remains when there is no list to go by or the list is not believed: the files of both
    // versions and the user's own. Keeping too much is the accepted outcome, deleting on doubtful
    // grounds is not.
    const QStringList allKept{"a.ttf", "gone.ttf",         "new.ttf",
                              "old/",  "old/gone-too.ttf", "user.cfg"};

    QTest::newRow("files the user made stay") << Arrange([](const QString &modules) {
        QVERIFY(writeFile(modules + "/fonts/user.cfg", "mine"));
        // A file of the user's in a folder that otherwise empties: old/gone-too.ttf goes, but the
        // folder has to stay for the sake of this one.
        QVERIFY(writeFile(modules + "/fonts/old/notes.txt", "mine"));
    }) << QStringList{"a.ttf", "new.ttf", "old/", "old/notes.txt", "user.cfg"}
                                              << false;
    QTest::newRow("a folder the update empties goes")
        << Arrange([](const QString &) {}) << QStringList{"a.ttf", "new.ttf"} << false;
    // A missing list is an ordinary state and not a fault, so nothing is removed and no warning is
    // logged.
    QTest::newRow("installed before lists were kept") << Arrange([](const QString &modules) {
        QVERIFY(writeFile(modules + "/fonts/user.cfg", "mine"));
        QVERIFY(QFile::remove(modules + "/.fonts.files"));
    }) << allKept << false;
    // The list names gone.ttf as a file. A folder under that name is the user's doing and stays
    // with its content.
    QTest::newRow("a file the user turned into a folder") << Arrange([](const QString &modules) {
        QVERIFY(QFile::remove(modules + "/fonts/gone.ttf"));
        QVERIFY(writeFile(modules + "/fonts/gone.ttf/inside.txt", "mine"));
    }) << QStringList{"a.ttf", "gone.ttf/", "gone.ttf/inside.txt", "new.ttf"}
                                                          << false;
    // The list lies in the user's folder: a planted line makes the whole list untrusted.
    const auto plantedLine = [append](const QByteArray &line) {
        return Arrange([append, line](const QString &modules) {
            // These files are the ones the planted lines point at or lie near, and the test reads
            // them again at the end to see that they are untouched.
            QVERIFY(writeFile(modules + "/fonts/user.cfg", "mine"));
            QVERIFY(writeFile(modules + "/sound/data.txt", "another module"));
            QVERIFY(writeFile(modules + "/../escape.txt", "outside"));
            append(line)(modules);
        });
    };
    QTest::newRow("list naming another module's file")
        << plantedLine("sound/data.txt") << allKept << true;
    // The line begins with the module's own folder but leads out of it: fonts/../../escape.txt is
    // the escape.txt beside the modules folder. Comparing the beginning alone would let it pass.
    QTest::newRow("list naming a path outside")
        << plantedLine("fonts/../../escape.txt") << allKept << true;
    // The encoding turns "/tmp/x" into "%2Ftmp%2Fx", so the path shows itself as absolute only
    // after decoding.
    QTest::newRow("list naming an absolute path")
        << plantedLine(QUrl::toPercentEncoding(QDir::tempPath() + "/x")) << allKept << true;
    QTest::newRow("list larger than a list may be") << Arrange([](const QString &modules) {
        QVERIFY(writeFile(modules + "/fonts/user.cfg", "mine"));
        QFile list(modules + "/.fonts.files");
        QVERIFY(list.open(QIODevice::Append));
        const QByteArray line = "fonts/" + QByteArray(200, 'x') + '\n';
        // A line has 207 bytes, which makes 86114 lines and close to 17 MiB. The lines name paths
        // inside the module's own folder, so the size is what makes the list unacceptable.
        for (int i = 0; i < 17 * 1024 * 1024 / line.size(); ++i)
            list.write(line);
    }) << allKept << true;
    // A link on the way is not followed: what lies behind it is not the module's.
    QTest::newRow("folder replaced by a link") << Arrange([](const QString &modules) {
        QVERIFY(QDir(modules + "/fonts/old").removeRecursively());
        // The file behind the link has the same name as one that version 1.0 installed in old/.
        // Following the link would delete it.
        QVERIFY(writeFile(modules + "/../elsewhere/gone-too.ttf", "not the module's"));
        PLANT_LINK_OR_SKIP(modules + "/../elsewhere", modules + "/fonts/old");
    }) << QStringList{"a.ttf", "new.ttf", "old@"}
                                               << false;
}

// A full update leaves what a delta of the same release would: the files the previous version
// installed and the new one lacks go, and only those.
void PackageInstallerTest::fullUpdateRemovesWhatThePreviousVersionInstalled()
{
    QFETCH(Arrange, between);
    QFETCH(QStringList, after);
    QFETCH(bool, listDistrusted);

    const QString first = packagePath("fonts-1.0.zip");
    QVERIFY(writeZip(first, {{"fonts/a.ttf", "a 1.0"},
                             {"fonts/gone.ttf", "dropped in 1.1"},
                             {"fonts/old/gone-too.ttf", "dropped in 1.1"}}));
    installPackage(tasks, row("fonts"), first, "1.0", userModulePath, nullptr);
    QCOMPARE(row("fonts").version, QString("1.0"));
    // Runs between the two installs, when the list of version 1.0 has been written and the update
    // has not yet read it.
    between(userModulePath);
    // A failed check or a skip inside the row's function leaves only that function, so the test
    // has to ask whether it should go on.
    if (QTest::currentTestFailed() || FileTree::rowLacksLink())
        return;

    const QString second = packagePath("fonts-1.1.zip");
    QVERIFY(writeZip(second, {{"fonts/a.ttf", "a 1.1"}, {"fonts/new.ttf", "new in 1.1"}}));
    // Started after the first install, so only the update's lines are searched for the warning.
    const MessageCapture log;
    installPackage(tasks, row("fonts"), second, "1.1", userModulePath, nullptr);

    QCOMPARE(row("fonts").version, QString("1.1"));
    QCOMPARE(readFile(userModulePath + "/fonts/a.ttf"), QByteArray("a 1.1"));
    // Names only, since the point is which files remain; the content of a.ttf is compared above.
    QCOMPARE(treeListing(userModulePath + "/fonts", false), after);
    // A distrusted list is reported once, not for each of its lines, and an accepted or missing
    // one not at all.
    QCOMPARE(log.typedLines().filter(QRegularExpression("^W: 文件列表无效")).size(),
             listDistrusted ? 1 : 0);
    // Nothing outside the module's folder is touched, whatever the list says.
    if (QFileInfo::exists(userModulePath + "/sound/data.txt"))
        QCOMPARE(readFile(userModulePath + "/sound/data.txt"), QByteArray("another module"));
    // Only the rows that plant a line create this file, hence the question before the comparison.
    // In those rows the file exists before the update, and one deleted by it would skip the check.
    if (QFileInfo::exists(userModulePath + "/../escape.txt"))
        QCOMPARE(readFile(userModulePath + "/../escape.txt"), QByteArray("outside"));
    if (QFileInfo::exists(userModulePath + "/../elsewhere"))
        QCOMPARE(readFile(userModulePath + "/../elsewhere/gone-too.ttf"),
                 QByteArray("not the module's"));
    // The next update starts from this version's list.
    QCOMPARE(readFile(userModulePath + "/.fonts.files"),
             QByteArray("fonts/a.ttf\nfonts/new.ttf\n"));
}

// The tests use no windows, so an application object without a GUI is enough and they run without
// a display. Its event loop is the one that the installer test starts and ends.
QTEST_GUILESS_MAIN(PackageInstallerTest)
#include "tst_packageinstaller.moc"
