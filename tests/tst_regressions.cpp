// Inputs the fuzz targets in fuzz/ found, kept so the ordinary test run guards against them
// coming back. Each table says what the input is and what the right reading of it is.
#include "archivecheck.h"
#include "fileutils.h"
#include "moduletable.h"
#include "packagefilename.h"

#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>

class TestRegressions : public QObject
{
    Q_OBJECT
private slots:
    void serverFileName_data();
    void serverFileName();
    void addressFileName_data();
    void addressFileName();
    void archiveFileCount_data();
    void archiveFileCount();
    void textFileLineBreaks_data();
    void textFileLineBreaks();
    void ledgerWithLoneCarriageReturn();
};

// The loader runs on Windows, which reads some names as something other than a file in the
// download folder; such a name must count as no name, like "..", so the owner's name is kept.
void TestRegressions::serverFileName_data()
{
    QTest::addColumn<QByteArray>("contentDisposition");
    QTest::addColumn<QString>("name");

    QTest::newRow("colon found by the fuzzer")
        << QByteArray("line;filename = ..inilline:filename = ") << QString();
    QTest::newRow("drive-relative name")
        << QByteArray("attachment; filename=C:evil.zip") << QString();
    QTest::newRow("stream of a file")
        << QByteArray("attachment; filename=\"pkg.zip:hidden\"") << QString();
    QTest::newRow("three dots") << QByteArray("attachment; filename=\"...\"") << QString();
    QTest::newRow("dots and spaces after a folder")
        << QByteArray("attachment; filename=\"x/. .\"") << QString();
    QTest::newRow("device") << QByteArray("attachment; filename=NUL") << QString();
    QTest::newRow("device with extension, any case")
        << QByteArray("attachment; filename=\"com1.zip\"") << QString();
    QTest::newRow("device followed by a dot")
        << QByteArray("attachment; filename=\"aux.\"") << QString();

    // Names that only resemble those stay as they are.
    QTest::newRow("device name as a prefix")
        << QByteArray("attachment; filename=console.zip") << QStringLiteral("console.zip");
    QTest::newRow("two-digit port")
        << QByteArray("attachment; filename=COM10.zip") << QStringLiteral("COM10.zip");
    QTest::newRow("dots inside") << QByteArray("attachment; filename=\"core..1.2.zip\"")
                                 << QStringLiteral("core..1.2.zip");
    QTest::newRow("leading dot") << QByteArray("attachment; filename=.hidden")
                                 << QStringLiteral(".hidden");
}

void TestRegressions::serverFileName()
{
    QFETCH(QByteArray, contentDisposition);
    QFETCH(QString, name);
    QCOMPARE(PackageFileName::fromContentDisposition(contentDisposition), name);
}

// The last part of the download address names the package before any header does.
void TestRegressions::addressFileName_data()
{
    QTest::addColumn<QString>("lastPart");
    QTest::addColumn<QString>("name");

    // Qt opens "core" for "core\0.zip" and reports the whole name: the package written would
    // not be the one reported.
    QTest::newRow("zero character found by the fuzzer")
        << QStringLiteral("core") + QChar(0) + QStringLiteral(".zip") << QString();
    QTest::newRow("drive-relative") << QStringLiteral("D:core.zip") << QString();
    QTest::newRow("plain") << QStringLiteral("core-1.2.zip") << QStringLiteral("core-1.2.zip");
    // A query of the address is part of the last part; Windows cannot write "?" in a name.
    QTest::newRow("query") << QStringLiteral("get?name=ui.zip")
                           << QStringLiteral("get_name=ui.zip");
    QTest::newRow("quotation marks and a bar")
        << QStringLiteral("\"ui\"|x.zip") << QStringLiteral("_ui__x.zip");
    QTest::newRow("trailing dot") << QStringLiteral("trailingdot.zip.")
                                  << QStringLiteral("trailingdot.zip");
    QTest::newRow("device after cleaning") << QStringLiteral("nul. .") << QString();
}

void TestRegressions::addressFileName()
{
    QFETCH(QString, lastPart);
    QFETCH(QString, name);
    QCOMPARE(PackageFileName::bareName(lastPart), name);
}

// The installer refuses a package without files on the check's file count. An entry whose name
// is empty or "." names the target folder itself: the unpacking library skips it, so counting it
// let an archive of folders alone pass for an installed module.
void TestRegressions::archiveFileCount_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("files");

    QTest::newRow("empty name found by the fuzzer") << "empty-name-entry.zip" << 0;
    QTest::newRow("entry named .") << "dot-entry.zip" << 0;
    QTest::newRow("folder and files") << "folder-and-file.zip" << 2;
}

void TestRegressions::archiveFileCount()
{
    QFETCH(QString, fixture);
    QFETCH(int, files);
    const QString package = QStringLiteral(TOLVAR_TEST_DATA "/regressions/") + fixture;

    const ArchiveCheck check = checkArchive(package);
    QVERIFY2(check.isSafe(), qPrintable(check.reason));
    QCOMPARE(check.fileCount, files);

    QTemporaryDir target;
    QVERIFY(target.isValid());
    JlCompress::extractDir(package, target.path());
    int unpacked = 0;
    for (QDirIterator it(target.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++unpacked;
    QCOMPARE(unpacked, files);
}

// Qt's text mode drops every CR it reads, a lone one too, so a ledger whose lines end in a lone
// CR was read as fewer, longer lines. Only CR LF may turn into LF.
void TestRegressions::textFileLineBreaks_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");

    QTest::newRow("lone CR kept") << QByteArray("core,3\rui,4\n") << "core,3\rui,4\n";
    QTest::newRow("CR LF, lone CR and CR CR LF")
        << QByteArray("a\r\nb\rc\r\r\nd") << "a\nb\rc\r\nd";
    QTest::newRow("UTF-16 LE with CR LF and a lone CR") << QByteArray("\xFF\xFE"
                                                                      "a\0\r\0\n\0b\0\r\0c\0",
                                                                      14)
                                                        << "a\nb\rc";
}

void TestRegressions::textFileLineBreaks()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, text);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("ver.z"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    file.close();
    QCOMPARE(readTextFileToString(path), text);
}

// The ledger the fuzzer wrote: CR LF lines, then "core,3" and "ui,4" separated by a lone CR.
void TestRegressions::ledgerWithLoneCarriageReturn()
{
    UpdateTaskList tasks = buildModuleTable(QStringLiteral("https://update.example"));
    applyLedger(tasks, readTextFileToString(
                           QStringLiteral(TOLVAR_TEST_DATA "/regressions/ledger-lone-cr.z")));
    QCOMPARE(findTaskById(tasks, QStringLiteral("winx64"))->version, QStringLiteral("1.2"));
    QCOMPARE(findTaskById(tasks, QStringLiteral("core"))->version, QStringLiteral("3"));
    QCOMPARE(findTaskById(tasks, QStringLiteral("ui"))->version, QStringLiteral("4"));
    QCOMPARE(findTaskById(tasks, QStringLiteral("jetrt"))->version, QStringLiteral("0.0"));
}

QTEST_GUILESS_MAIN(TestRegressions)
#include "tst_regressions.moc"
