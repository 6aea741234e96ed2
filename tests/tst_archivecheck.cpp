/*
 * Pins down how entry names, link attributes and whole zip files are judged, and with which
 * reason. The first two tests call entryNameProblem() and isLinkEntry() directly; the other two go
 * through checkArchive(), once with prepared packages and once with archives written into a
 * temporary folder. Each test takes its rows from the _data slot of the same name, and the tests
 * share no state. Kinds and verdicts travel through the tables as int, so both sides are cast
 * before they are compared.
 */
#include "archivecheck.h"
#include "entryname.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

class ArchiveCheckTest : public QObject
{
    Q_OBJECT

private slots:
    void entryNames_data();
    void entryNames();
    void linkAttributes_data();
    void linkAttributes();
    void craftedPackages_data();
    void craftedPackages();
    void builtArchives_data();
    void builtArchives();
};

void ArchiveCheckTest::entryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("kind");

    // As int the kinds fit a plain column, without a meta-type declaration for the enum.
    const int none = int(EntryNameProblem::Kind::None);
    const int escapes = int(EntryNameProblem::Kind::Escapes);
    const int windows = int(EntryNameProblem::Kind::NotAllowedOnWindows);

    QTest::newRow("file in a module") << "fonts/a.ttf" << none;
    QTest::newRow("folder entry") << "fonts/sub/" << none;
    QTest::newRow("current folder component") << "./fonts/./a.ttf" << none;
    // Dots matter only when they make up a whole component or end one; "..a", "b..c" and "a...b"
    // do neither.
    QTest::newRow("dots inside names") << "fonts/..a/b..c/a...b" << none;
    QTest::newRow("dot file") << "fonts/.hidden" << none;
    // Device names match the whole part before the extension, not its beginning: "console" is not
    // "con". Likewise the ports have a single digit, so COM10 is an ordinary name.
    QTest::newRow("device-like longer name") << "fonts/console.txt" << none;
    QTest::newRow("two-digit port") << "fonts/COM10.txt" << none;
    QTest::newRow("Chinese names") << "界面库/图片.png" << none;
    QTest::newRow("double slash") << "fonts//a.ttf" << none;
    QTest::newRow("leading space") << "fonts/ a.ttf" << none;
    // Windows forbids the control characters below 0x20; 0x7f is not among them. The dot after the
    // escape also ends it, as a hex digit there would be read as part of it.
    QTest::newRow("delete character") << QStringLiteral("fonts/a\x7f.ttf") << none;

    QTest::newRow("leading parent") << "../a.ttf" << escapes;
    QTest::newRow("parent deep inside") << "fonts/sub/../../../a.ttf" << escapes;
    // Any parent component is refused, without working out where the path ends up. This one would
    // resolve to fonts/a.ttf and still counts as escaping.
    QTest::newRow("parent that stays inside") << "fonts/../fonts/a.ttf" << escapes;
    QTest::newRow("trailing parent") << "fonts/.." << escapes;
    // Windows drops trailing spaces and dots from a component, so ".. " can act as "..". That
    // makes it an escape and not merely a forbidden name; the same kind is expected for three
    // dots.
    QTest::newRow("parent with trailing space") << "fonts/.. /a.ttf" << escapes;
    QTest::newRow("three dots") << ".../a.ttf" << escapes;
    QTest::newRow("absolute") << "/etc/a.ttf" << escapes;
    QTest::newRow("network path") << "//server/share/a.ttf" << escapes;
    QTest::newRow("drive letter with slash") << "C:/a.ttf" << escapes;
    // Without a slash the path is relative to the current folder of drive D, so it leaves the
    // target just as "C:/a.ttf" does. A colon further on, as in "fonts/a:b", is only a forbidden
    // character.
    QTest::newRow("drive-relative") << "d:a.ttf" << escapes;

    // Harmless on Linux, but Windows cannot write them under these names (or opens a device):
    // refused everywhere, so a package installs on every platform or on none.
    QTest::newRow("backslash separator") << "fonts\\a.ttf" << windows;
    // The backslash is not treated as a separator here, so the parents between the backslashes are
    // not seen as components and the kind stays the Windows one.
    QTest::newRow("backslash parent") << "fonts\\..\\..\\a.ttf" << windows;
    // Device names are refused in any component, in any letter case and with any extension:
    // "aux/a.ttf" fails for its folder, "fonts/com1.txt" despite its extension.
    QTest::newRow("device name") << "fonts/NUL" << windows;
    QTest::newRow("device name with extension") << "fonts/com1.txt" << windows;
    QTest::newRow("device name lower case") << "aux/a.ttf" << windows;
    QTest::newRow("printer with extension") << "fonts/prn.json" << windows;
    QTest::newRow("console") << "fonts/con" << windows;
    QTest::newRow("parallel port") << "fonts/LPT9.log" << windows;
    QTest::newRow("trailing dot") << "fonts/trailingdot." << windows;
    QTest::newRow("trailing dots") << "fonts/a..." << windows;
    QTest::newRow("folder with trailing space") << "fonts/sub /a.ttf" << windows;
    QTest::newRow("file with trailing space") << "fonts/a.ttf " << windows;
    QTest::newRow("colon later in the name") << "fonts/a:b" << windows;
    QTest::newRow("less than") << "fonts/a<b.ttf" << windows;
    QTest::newRow("greater than") << "fonts/a>b.ttf" << windows;
    QTest::newRow("quotation mark") << "fonts/a\"b.ttf" << windows;
    QTest::newRow("bar") << "fonts/a|b.ttf" << windows;
    QTest::newRow("question mark") << "fonts/get?name=ui.zip" << windows;
    QTest::newRow("asterisk") << "fonts/*.ttf" << windows;
    QTest::newRow("tab") << "fonts/a\tb.ttf" << windows;
    QTest::newRow("line break in a folder") << "fonts/a\nb/c.ttf" << windows;
}

void ArchiveCheckTest::entryNames()
{
    QFETCH(QString, name);
    QFETCH(int, kind);
    const EntryNameProblem problem = entryNameProblem(name);
    QVERIFY2(int(problem.kind) == kind, qPrintable(problem.reason));
    // A reason is given exactly when there is a problem, so callers can rely on its presence.
    QCOMPARE(problem.reason.isEmpty(), kind == int(EntryNameProblem::Kind::None));
    if (kind == int(EntryNameProblem::Kind::NotAllowedOnWindows))
        QVERIFY2(problem.reason.startsWith(QLatin1String("name not allowed on Windows")),
                 qPrintable(problem.reason));
}

void ArchiveCheckTest::linkAttributes_data()
{
    QTest::addColumn<quint32>("externalAttributes");
    QTest::addColumn<bool>("link");

    // The upper 16 bits hold the Unix mode, written in octal, and the low bits the MS-DOS
    // attributes.
    QTest::newRow("regular file") << quint32(0100644u << 16) << false;
    QTest::newRow("executable file") << quint32(0100755u << 16) << false;
    QTest::newRow("folder") << quint32(040755u << 16) << false;
    // Regular files, sockets and links share the bit 0100000, so the file type has to be compared
    // as a whole: this one is 0140000, while a link is 0120000.
    QTest::newRow("socket") << quint32(0140755u << 16) << false;
    QTest::newRow("MS-DOS archive bit only") << quint32(0x20) << false;
    QTest::newRow("symbolic link") << quint32(0120777u << 16) << true;
    // Attributes in the low half must not hide the link type in the upper half.
    QTest::newRow("symbolic link with DOS bits") << quint32((0120755u << 16) | 0x20) << true;
}

void ArchiveCheckTest::linkAttributes()
{
    QFETCH(quint32, externalAttributes);
    QFETCH(bool, link);
    QCOMPARE(isLinkEntry(externalAttributes), link);
}

void ArchiveCheckTest::craftedPackages_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("entryName");
    QTest::addColumn<int>("verdict");

    using V = ArchiveCheck::Verdict;
    QTest::newRow("parent folder") << "parent-dir.zip"
                                   << "../escaped.txt" << int(V::Unsafe);
    QTest::newRow("absolute path") << "absolute.zip"
                                   << "/tmp/tolvar-absolute-entry.txt" << int(V::Unsafe);
    // The name is expected back as stored, backslash included, not rewritten with slashes.
    QTest::newRow("backslash") << "backslash.zip"
                               << "..\\escaped.txt" << int(V::NotAllowedOnWindows);
    QTest::newRow("drive letter") << "drive-letter.zip"
                                  << "C:/tolvar-drive-entry.txt" << int(V::Unsafe);
    // The name alone breaks no rule, so the refusal has to come from the entry being a link.
    QTest::newRow("link entry") << "symlink.zip"
                                << "fonts/outside" << int(V::Unsafe);
}

void ArchiveCheckTest::craftedPackages()
{
    QFETCH(QString, fixture);
    QFETCH(QString, entryName);
    QFETCH(int, verdict);

    const ArchiveCheck check =
        checkArchive(QStringLiteral(TOLVAR_TEST_DATA "/unsafe-packages/") + fixture);
    QCOMPARE(int(check.verdict), verdict);
    QCOMPARE(check.entryName, entryName);
    QVERIFY(!check.reason.isEmpty());
}

void ArchiveCheckTest::builtArchives_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QByteArray>("tail"); // replaces the file when not empty
    QTest::addColumn<int>("verdict");
    QTest::addColumn<int>("entryCount");
    QTest::addColumn<int>("fileCount"); // compared for safe archives only

    using V = ArchiveCheck::Verdict;
    // A folder entry counts as an entry but not as a file: three entries, two files.
    QTest::newRow("module files") << QStringList{"fonts/", "fonts/a.ttf", "fonts/sub/b.ttf"}
                                  << QByteArray() << int(V::Safe) << 3 << 2;
    QTest::newRow("folders only") << QStringList{"fonts/", "fonts/sub/"} << QByteArray()
                                  << int(V::Safe) << 2 << 0;
    // The library cannot open an archive that is only an end-of-directory record.
    QTest::newRow("no entries") << QStringList{} << QByteArray() << int(V::Unreadable) << 0 << 0;
    // The offending entry stands last, so a check that stops early would miss it. The entry count
    // covers the whole archive even when it is refused.
    QTest::newRow("bad entry last") << QStringList{"fonts/a.ttf", "fonts/b.ttf", "../c.ttf"}
                                    << QByteArray() << int(V::Unsafe) << 3 << 0;
    // Starts like a local file header but has no central directory, without which a zip cannot be
    // opened.
    QTest::newRow("not a zip") << QStringList{} << QByteArray("PK\3\4 but nothing more")
                               << int(V::Unreadable) << 0 << 0;
    // A name longer than the file system takes would be cut or refused half-way through.
    QTest::newRow("name of 255 bytes")
        << QStringList{"fonts/" + QString(255, 'a')} << QByteArray() << int(V::Safe) << 1 << 1;
    QTest::newRow("name of 256 bytes") << QStringList{"fonts/a.ttf", "fonts/" + QString(256, 'a')}
                                       << QByteArray() << int(V::Unsafe) << 2 << 0;
    // Windows takes names that differ only in letter case for one: the later entry would
    // overwrite the earlier one there, or fail to find its folder.
    QTest::newRow("twins by case") << QStringList{"fonts/README.txt", "fonts/readme.txt"}
                                   << QByteArray() << int(V::NotAllowedOnWindows) << 2 << 0;
    // No entry names the folders themselves; the clash lies in the parent parts of two otherwise
    // different files.
    QTest::newRow("folder twins by case") << QStringList{"fonts/Sub/a.ttf", "fonts/sub/b.ttf"}
                                          << QByteArray() << int(V::NotAllowedOnWindows) << 2 << 0;
    QTest::newRow("file and folder twins") << QStringList{"fonts/a", "fonts/A/b.ttf"}
                                           << QByteArray() << int(V::NotAllowedOnWindows) << 2 << 0;
    QTest::newRow("Greek twins by case") << QStringList{"fonts/Σ.txt", "fonts/σ.txt"}
                                         << QByteArray() << int(V::NotAllowedOnWindows) << 2 << 0;
    // An exact repeat is no clash of letter case, and "./" is ignored when names are compared. The
    // file count is of entries, not of distinct files, hence 2.
    QTest::newRow("same name twice") << QStringList{"fonts/", "fonts/a.ttf", "./fonts/a.ttf"}
                                     << QByteArray() << int(V::Safe) << 3 << 2;
    QTest::newRow("forbidden name after good ones")
        << QStringList{"fonts/a.ttf", "fonts/aux.txt"} << QByteArray()
        << int(V::NotAllowedOnWindows) << 2 << 0;
    QTest::newRow("folder name of 256 bytes")
        << QStringList{QString(256, 'd') + "/a.ttf"} << QByteArray() << int(V::Unsafe) << 1 << 0;
#ifndef Q_OS_WIN
    // 100 characters, 300 bytes in UTF-8: too long for a Unix file system.
    QTest::newRow("Chinese name of 300 bytes")
        << QStringList{"fonts/" + QString(100, QChar(0x5B57))} << QByteArray() << int(V::Unsafe)
        << 1 << 0;
#endif
}

void ArchiveCheckTest::builtArchives()
{
    QFETCH(QStringList, entries);
    QFETCH(QByteArray, tail);
    QFETCH(int, verdict);
    QFETCH(int, entryCount);
    QFETCH(int, fileCount);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("package.zip"));
    // An empty tail means a real archive is built, even for an empty entry list; otherwise the raw
    // bytes become the file.
    if (tail.isEmpty()) {
        QuaZip zip(path);
        QVERIFY(zip.open(QuaZip::mdCreate));
        for (const QString &name : entries) {
            QuaZipFile file(&zip);
            QVERIFY(file.open(QIODevice::WriteOnly, QuaZipNewInfo(name)));
            // Folder entries get content too, so only the trailing slash of the name can mark them
            // as folders.
            file.write(name.toUtf8());
            file.close();
        }
        // Closing writes the central directory; before that checkArchive() would find an
        // unfinished file.
        zip.close();
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(tail);
    }

    const ArchiveCheck check = checkArchive(path);
    QCOMPARE(int(check.verdict), verdict);
    QCOMPARE(check.entryCount, entryCount);
    // For refused archives the file count is left unspecified; the zeros in those rows are
    // fillers.
    if (check.isSafe())
        QCOMPARE(check.fileCount, fileCount);
    QCOMPARE(check.reason.isEmpty(), verdict == int(ArchiveCheck::Verdict::Safe));
}

QTEST_GUILESS_MAIN(ArchiveCheckTest)
#include "tst_archivecheck.moc"
