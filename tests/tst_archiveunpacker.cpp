// The parallel unpacking against the unpacking library's own extraction: the same files,
// folders and permissions for every kind of archive the loader meets, and a refusal for
// entries whose data does not match what the archive declares.
#include "archivecheck.h"
#include "archiveunpacker.h"
#include "filetree.h"
#include "testhttpserver.h"
#include "testzip.h"

#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>

#include <zlib.h>

namespace {

// A short write counts as a failure too. The file is closed when the function returns, so the
// archive can be opened right afterwards.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

qint64 bytesBelow(const QString &folder)
{
    // Includes hidden files, so that leftovers with a leading dot count towards the total as well.
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

using Perm = QFile::Permission;
// Mode 0644. Qt has separate bits for the owner and the current user, so both are set.
const QFile::Permissions ordinary = Perm::ReadOwner | Perm::WriteOwner | Perm::ReadGroup |
                                    Perm::ReadOther | Perm::ReadUser | Perm::WriteUser;

} // namespace

class TestArchiveUnpacker : public QObject
{
    Q_OBJECT
private slots:
    void sameTreeAsTheLibrary_data();
    void sameTreeAsTheLibrary();
    void refusesEntriesThatLie_data();
    void refusesEntriesThatLie();
    void chineseNamesOnEverySystem_data();
    void chineseNamesOnEverySystem();
};

void TestArchiveUnpacker::sameTreeAsTheLibrary_data()
{
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<int>("threads");

    // Mode 0755; the next set is 0600.
    const QFile::Permissions executable =
        ordinary | Perm::ExeOwner | Perm::ExeUser | Perm::ExeGroup | Perm::ExeOther;
    const QFile::Permissions privateFile =
        Perm::ReadOwner | Perm::WriteOwner | Perm::ReadUser | Perm::WriteUser;
    const QList<TestZipEntry> module{
        {"fonts/", {}, executable},
        {"fonts/a.ttf", "font a"},
        {"fonts/bin/run", "#!/bin/sh\n", executable},
        {"fonts/secret.key", "key", privateFile},
        {"fonts/read-only.txt", "fixed", Perm::ReadOwner | Perm::ReadUser | Perm::ReadGroup},
        {"fonts/empty.txt", {}},
        {"fonts/sub/deeper/b.ttf", TestHttpServer::patternBytes(7, 300000)},
#ifndef Q_OS_WIN
        // The Windows build of QuaZip's JlCompress, the reference here, fails on this name.
        {"fonts/中文/说明.txt", "说明"},
#endif
    };
    // The same archive on one thread and on four: the result must not depend on how the work is
    // divided.
    for (const int threads : {1, 4})
        QTest::addRow("module with permissions, %d threads", threads)
            << makeTestZip(module) << threads;
    // The order in the archive decides, not which thread finishes first: fonts/a.ttf must end up
    // as "second".
    QTest::newRow("repeated name: the later entry wins")
        << makeTestZip({{"fonts/a.ttf", "first"}, {"fonts/b.ttf", "b"}, {"fonts/a.ttf", "second"}})
        << 4;
    QTest::newRow("entries naming the folder itself, ./ and //")
        << makeTestZip(
               {{"./", {}}, {"./fonts/a.ttf", "a"}, {"fonts//b.ttf", "b"}, {"fonts/./c", "c"}})
        << 2;
    // The flag false stores the data as they are. Both methods also appear with no data at all,
    // where there is nothing to copy or inflate.
    QTest::newRow("stored and deflated entries")
        << makeRawZip({{"fonts/stored.bin", TestHttpServer::patternBytes(1, 70000), false},
                       {"fonts/deflated.bin", QByteArray(200000, 'z')},
                       {"fonts/empty-stored", {}, false},
                       {"fonts/empty-deflated", {}}})
        << 2;
    QList<TestZipEntry> many;
    // Spreads 400 files over nine folders, with sizes from 0 to below 40000. File 6, for instance,
    // becomes fonts/d6/f6.bin with 47514 % 40000 = 7514 bytes, so small and large entries finish
    // out of order.
    for (int i = 0; i < 400; ++i)
        many.append({QString("fonts/d%1/f%2.bin").arg(i % 9).arg(i),
                     TestHttpServer::patternBytes(i, (i * 7919) % 40000)});
    QTest::newRow("many files on eight threads") << makeTestZip(many) << 8;
}

void TestArchiveUnpacker::sameTreeAsTheLibrary()
{
    QFETCH(QByteArray, archive);
    QFETCH(int, threads);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath("package.zip");
    QVERIFY(writeBytes(package, archive));
    const QString ours = dir.filePath("ours");
    const QString library = dir.filePath("library");
    // unpackArchive() is given a folder that already exists, whereas the library creates its own
    // target.
    QVERIFY(QDir().mkpath(ours));

    const QStringList listed = JlCompress::extractDir(package, library);
    // The library reports failure as an empty list. Without this check there would be no reference
    // to compare with.
    QVERIFY(!listed.isEmpty());
    const UnpackResult result = unpackArchive(package, ours, threads);
    QVERIFY2(result.ok, qPrintable(result.error));
    // Folder permissions come back in the result for the caller to apply once the files are in
    // place; a folder made read-only earlier could refuse its own files. Without this step the
    // trees may differ in permissions alone.
    for (const auto &[folder, permissions] : result.folderPermissions)
        QVERIFY(QFile::setPermissions(ours + '/' + folder, permissions));

    QCOMPARE(result.extractedCount, listed.size());
    QCOMPARE(FileTree::snapshot(ours), FileTree::snapshot(library));
}

void TestArchiveUnpacker::refusesEntriesThatLie_data()
{
    QTest::addColumn<QByteArray>("archive");

    // A mebibyte of zeros deflates to very little, so the packed size gives no hint of what comes
    // out.
    const QByteArray zeros(1024 * 1024, '\0');
    const quint32 crcOfFirstKiB =
        quint32(crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), 1024));
    RawZipEntry bomb{"fonts/bomb.bin", zeros};
    bomb.declaredSize = 1024;
    bomb.declaredCrc = crcOfFirstKiB; // what the first KiB would give: only the size betrays it
    QTest::newRow("inflates past its declared size") << makeRawZip({{"fonts/a.txt", "a"}, bomb});
    // Stored data need no inflating, so the surplus shows only when the 4096 bytes present are
    // held against the 1024 declared.
    RawZipEntry longStored{"fonts/stored.bin", QByteArray(4096, 's'), false};
    longStored.declaredSize = 1024;
    QTest::newRow("stored entry longer than declared") << makeRawZip({longStored});
    RawZipEntry short_{"fonts/short.bin", QByteArray(4096, 'q')};
    short_.declaredSize = 8192;
    QTest::newRow("inflates to less than declared") << makeRawZip({short_});
    // Only the local header in front of the data says 100; the central directory keeps the true
    // size. The two must agree.
    RawZipEntry localLie{"fonts/local.bin", QByteArray(4096, 'l')};
    localLie.localDeclaredSize = 100;
    QTest::newRow("local header declares another size") << makeRawZip({localLie});
    // The size is right here, so nothing but the checksum can reveal the mismatch.
    RawZipEntry badCrc{"fonts/crc.bin", QByteArray(4096, 'c')};
    badCrc.declaredCrc = 12345;
    QTest::newRow("checksum does not match") << makeRawZip({{"fonts/a.txt", "a"}, badCrc});
    RawZipEntry encrypted{"fonts/secret.bin", QByteArray(100, 'e')};
    // Bit 0 of the zip flags marks an encrypted entry. The data are in fact plain, so the refusal
    // has to come from the flag.
    encrypted.flags = 1;
    QTest::newRow("encrypted entry") << makeRawZip({encrypted});
    // One path cannot be both a file and a folder, whichever thread gets there first.
    QTest::newRow("same name as file and folder")
        << makeTestZip({{"fonts/a", "file"}, {"fonts/a/b", "inside"}});
}

void TestArchiveUnpacker::refusesEntriesThatLie()
{
    QFETCH(QByteArray, archive);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath("package.zip");
    QVERIFY(writeBytes(package, archive));
    const QString folder = dir.filePath("out");
    QVERIFY(QDir().mkpath(folder));

    // The byte limit checked afterwards is the largest size declared in the table, 8192. Writing
    // out the full mebibyte of the first row would go far beyond it.
    const UnpackResult result = unpackArchive(package, folder, 2);
    QVERIFY(!result.ok);
    QVERIFY(!result.error.isEmpty());
    // Nothing beyond what the archive declares reached the disk.
    QVERIFY2(bytesBelow(folder) <= 8192, qPrintable(QString::number(bytesBelow(folder))));
}

void TestArchiveUnpacker::chineseNamesOnEverySystem_data()
{
    QTest::addColumn<quint16>("flags");

    // Our publishing tool marks its names as UTF-8; other tools write UTF-8 without the mark.
    // Either way the module gets the same file on Windows as on Linux, never a name decoded
    // through an 8-bit code page.
    QTest::newRow("marked as UTF-8") << quint16(0x800);
    QTest::newRow("UTF-8 without the mark") << quint16(0);
}

void TestArchiveUnpacker::chineseNamesOnEverySystem()
{
    QFETCH(quint16, flags);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath("package.zip");
    // The name goes in as raw UTF-8 bytes in both rows, so only the flag differs between them.
    RawZipEntry entry{QStringLiteral("fonts/中文/说明.txt").toUtf8(), "说明"};
    entry.flags = flags;
    QVERIFY(writeBytes(package, makeRawZip({entry})));

    // The check reads the same names as the unpacking and must accept them with and without the
    // mark.
    const ArchiveCheck check = checkArchive(package);
    QVERIFY2(check.isSafe(), qPrintable(check.reason));
    const QString folder = dir.filePath("module");
    QVERIFY(QDir().mkpath(folder));
    const UnpackResult result = unpackArchive(package, folder, 2);
    QVERIFY2(result.ok, qPrintable(result.error));
    QFile file(folder + QStringLiteral("/fonts/中文/说明.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("说明"));
    // The folder list must match exactly, so a second folder under a garbled name would fail the
    // test even though the file was found.
    QCOMPARE(QDir(folder + QStringLiteral("/fonts")).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("中文")});
}

QTEST_GUILESS_MAIN(TestArchiveUnpacker)
#include "tst_archiveunpacker.moc"
