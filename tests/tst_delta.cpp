// Delta packages made by the publishing tool's code from real packages and applied by the
// loader's code to real module folders: what the folder holds afterwards, file by file.
#include "deltaapplier.h"
#include "deltainstaller.h"
#include "deltamanifest.h"
#include "filetree.h"
#include "modulepublisher.h"
#include "moduletable.h"
#include "noisebytes.h"
#include "packageinstaller.h"
#include "patience.h"
#include "stagedinstall.h"
#include "testzip.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <functional>

namespace {

// Path of a separate program, set at build time. The kill test runs the delta in that process, so
// that SIGKILL ends it and not the test.
const QString deltaDriver = QStringLiteral(TOLVAR_DELTA_DRIVER);

// A module's files: path below the module folder -> content; paths ending in "*" are
// executable (the "*" is not part of the name).
using Files = QMap<QString, QByteArray>;

// Overwrites 8 bytes with 8 others, so the length stays the same and later offsets still point
// where they did. Each offset must leave at least 8 bytes before the end, or the array would grow.
QByteArray withChanges(QByteArray bytes, const QList<int> &offsets)
{
    for (int offset : offsets)
        bytes.replace(offset, 8, "CHANGED!");
    return bytes;
}

bool writeFiles(const QString &folder, const Files &files)
{
    // Emptied first, so a file dropped from `files` cannot survive from an earlier call on the
    // same folder.
    QDir(folder).removeRecursively();
    if (!QDir().mkpath(folder))
        return false;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QString name = it.key();
        const bool executable = name.endsWith('*');
        // The marker goes before the path is built; "bin/start*" is written as "bin/start" with
        // mode 0755.
        if (executable)
            name.chop(1);
        const QString path = folder + '/' + name;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(*it) != it->size())
            return false;
        file.close();
        // Set explicitly, so the umask of the machine running the test does not decide what gets
        // packed. Files without the marker get 0644.
        QFile::Permissions permissions =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (executable)
            permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        if (!QFile::setPermissions(path, permissions))
            return false;
    }
    return true;
}

// A file that cannot be opened reads as empty, just like an empty one. The callers parse the
// result as JSON, which then gives an empty object.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A published folder with the real publishing code; each publish makes its deltas.
class Published
{
public:
    explicit Published(const QString &root)
        : root(root)
    {}

    // Writes the files to a source folder of their own per version and runs the publisher on it.
    // `deltaCount` is an upper limit, and 0 makes no deltas; `allowOlder` is needed to publish a
    // version behind one already in the folder. The publisher's error is printed as a warning,
    // which publishingRefusesADeltaItCannotVerify waits for.
    bool publish(const QString &version, const Files &files, int deltaCount = 3,
                 bool allowOlder = false)
    {
        const QString source = root + "/src-" + version;
        if (!writeFiles(source, files))
            return false;
        PublishRequest request;
        request.root = root + "/published";
        request.key = "core";
        request.version = version;
        request.sourceDir = source;
        request.baseUrl = "http://127.0.0.1/packages";
        request.deltaCount = deltaCount;
        request.allowOlder = allowOlder;
        ModulePublisher publisher(request);
        if (!publisher.publish()) {
            qWarning() << publisher.error();
            return false;
        }
        return true;
    }
    QString package(const QString &version) const
    {
        return root + "/published/packages/core-" + version + ".zip";
    }
    // The arguments go from old to new, but the file name puts the new version first: delta("1.0",
    // "1.1") is core-1.1-from-1.0.delta.zip.
    QString delta(const QString &from, const QString &version) const
    {
        return root + "/published/packages/core-" + version + "-from-" + from + ".delta.zip";
    }
    // The user module folder a full package gives.
    bool unpack(const QString &version, const QString &userModulePath) const
    {
        // The package's paths start with "core/", so the module ends up in a "core" folder below
        // `userModulePath`. An empty list from the library means that extraction failed.
        return !JlCompress::extractDir(package(version), userModulePath).isEmpty();
    }

private:
    QString root;
};

// "old/gone.txt" is alone in its folder, so a version without it must lose the folder as well.
// "empty.txt" and the executable "bin/start" are there for changes that do not come down to
// patching bytes.
const Files baseVersion()
{
    return {{"lib/runtime.bin", noiseBytes(1, 2 * 1024 * 1024)},
            {"lib/classes.jar", noiseBytes(2, 300 * 1024)},
            {"a.txt", "first"},
            {"b.txt", "second"},
            {"bin/start*", "#!/bin/sh\necho start\n"},
            {"old/gone.txt", "removed in the next version"},
            {"empty.txt", ""}};
}

// Every entry of the delta ZIP, by name.
QList<TestZipEntry> deltaEntries(const QString &path)
{
    // Takes over names and contents but no permissions. An archive that cannot be opened gives an
    // empty list.
    QList<TestZipEntry> entries;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return entries;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        file.open(QIODevice::ReadOnly);
        entries.append({zip.getCurrentFileName(), file.readAll()});
    }
    return entries;
}

// Without a manifest entry the object is empty.
QJsonObject manifestOf(const QList<TestZipEntry> &entries)
{
    for (const TestZipEntry &entry : entries) {
        if (entry.name == DeltaFormat::manifestEntry())
            return QJsonDocument::fromJson(entry.data).object();
    }
    return {};
}

// Works on its own copy of the list and keeps the order of the entries; just the manifest's
// content is replaced.
QList<TestZipEntry> withManifest(QList<TestZipEntry> entries, const QJsonObject &manifest)
{
    for (TestZipEntry &entry : entries) {
        if (entry.name == DeltaFormat::manifestEntry())
            entry.data = QJsonDocument(manifest).toJson();
    }
    return entries;
}

using Interference = std::function<void(const QString &userModulePath, QString *deltaPath)>;

// Rewrites the delta at `deltaPath` into `copy` with `change` applied to its entries.
QString rewrittenDelta(const QString &deltaPath,
                       const std::function<void(QList<TestZipEntry> &)> &change)
{
    // The changed delta is written beside the given one, which stays as it was. An empty path
    // reports that writing failed, and refusedDeltaChangesNothing checks for it.
    QList<TestZipEntry> entries = deltaEntries(deltaPath);
    change(entries);
    const QString copy = deltaPath + ".changed.zip";
    return writeTestZip(copy, entries) ? copy : QString();
}

// Makes an interference that puts `path` into the manifest list named `member`. Both are captured
// by value because the function runs later, once the test has fetched its row.
Interference manifestPath(const QString &member, const QString &path)
{
    return [member, path](const QString &, QString *deltaPath) {
        *deltaPath = rewrittenDelta(*deltaPath, [&](QList<TestZipEntry> &entries) {
            QJsonObject manifest = manifestOf(entries);
            QJsonArray list = manifest.value(member).toArray();
            // These two lists hold plain paths, so the bad one is simply added. The "files" list
            // holds objects, and there the first one is redirected.
            if (member == "removed" || member == "folders") {
                list.append(path);
            } else {
                QJsonObject first = list.first().toObject();
                first["path"] = path;
                // The entry name has to follow the path, with "patches/" in front for a patched
                // file, so that the refusal comes from the path and not from a mismatch between
                // the two. For a patched file, "fonts/escaped.txt" gives
                // "patches/fonts/escaped.txt".
                if (member == "files")
                    first["entry"] = first["patch"].toBool() ? "patches/" + path : path;
                // QJson values are copies, so the changed object goes back into the list, the list
                // into the manifest and the manifest into the entries.
                list.replace(0, first);
            }
            manifest[member] = list;
            entries = withManifest(entries, manifest);
        });
    };
}

} // namespace

// Both types are used as test data columns, and Qt Test needs them known to the meta-type system
// for addColumn and QFETCH.
Q_DECLARE_METATYPE(Files)
Q_DECLARE_METATYPE(Interference)

class TestDelta : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void appliedDeltaGivesTheFullPackagesFiles_data();
    void appliedDeltaGivesTheFullPackagesFiles();
    void refusedDeltaChangesNothing_data();
    void refusedDeltaChangesNothing();
    void killedMidApplyLeavesOldOrNewModule_data();
    void killedMidApplyLeavesOldOrNewModule();
    void publishingPicksTheNewestOlderVersions();
    void publishingRefusesADeltaItCannotVerify_data();
    void publishingRefusesADeltaItCannotVerify();
    void publishingMakesNoDeltaAcrossARenameInCase();
    void fullAndDeltaUpdateLeaveTheSameFolder();

private:
    // Published once: 1.0 and 1.1 of a module, and of one with many changed files.
    QTemporaryDir shared;
    // The tests must leave these two releases as they are, since the rows of a test share them.
    // That is why the refusal test copies the delta before changing it.
    std::unique_ptr<Published> patchRelease;
    std::unique_ptr<Published> manyFiles;
};

void TestDelta::initTestCase()
{
    QVERIFY(shared.isValid());
    patchRelease = std::make_unique<Published>(shared.path() + "/patch-release");
    QVERIFY(patchRelease->publish("1.0", baseVersion()));
    // The refusal rows depend on these changes: the large file travels as an entry below
    // "patches/", while "a.txt" is in the delta under its own name, "core/a.txt".
    Files next = baseVersion();
    next["lib/runtime.bin"] = withChanges(next["lib/runtime.bin"], {100, 1500000});
    next["a.txt"] = "first, changed";
    next.remove("old/gone.txt");
    QVERIFY(patchRelease->publish("1.1", next));
    // The publisher leaves out a delta that would not pay off, so its existence is checked here
    // and not discovered later in a puzzling failure.
    QVERIFY(QFileInfo::exists(patchRelease->delta("1.0", "1.1")));

    // Many changed files, so that staging and moving them take long enough to be cut short.
    manyFiles = std::make_unique<Published>(shared.path() + "/many-files");
    Files base;
    Files changed;
    // Fifty files to a folder, data/0 to data/7: file 120 is data/2/file120.bin. Together they
    // hold 8,000,000 bytes, and each differs in two places.
    for (int i = 0; i < 400; ++i) {
        const QString name = QString("data/%1/file%2.bin").arg(i / 50).arg(i);
        base[name] = noiseBytes(i, 20000);
        changed[name] = withChanges(base[name], {10, 10000});
    }
    QVERIFY(manyFiles->publish("1.0", base));
    QVERIFY(manyFiles->publish("1.1", changed));
    QVERIFY(QFileInfo::exists(manyFiles->delta("1.0", "1.1")));
}

void TestDelta::appliedDeltaGivesTheFullPackagesFiles_data()
{
    QTest::addColumn<Files>("next");
    // Above this the delta moved what did not change; 0 for no limit.
    QTest::addColumn<qint64>("deltaLimit");

    // 24 changed bytes in 2097152. The limit of 20480 bytes is below one percent of the file, so a
    // delta that carried the file whole would fail the row.
    Files patchRelease = baseVersion();
    patchRelease["lib/runtime.bin"] =
        withChanges(patchRelease["lib/runtime.bin"], {100, 700000, 2000000});
    patchRelease["a.txt"] = "first, changed";
    // Three small changes in a 2 MiB file cost a few hundred bytes, not the file.
    QTest::newRow("large file changed in a few places") << patchRelease << qint64(20 * 1024);

    // Emptying "a.txt" and filling "empty.txt" covers a file with no bytes on either side of the
    // change. "new/folder" has to be created, and "old" has to go.
    Files reshaped = baseVersion();
    reshaped.remove("old/gone.txt");
    reshaped.remove("b.txt");
    reshaped["new/folder/added.bin"] = noiseBytes(3, 5000);
    reshaped["empty.txt"] = "no longer empty";
    reshaped["a.txt"] = "";
    QTest::newRow("files added, removed, emptied and filled") << reshaped << qint64(0);

    // The contents are identical, so comparing bytes alone would find nothing to do: "bin/start"
    // loses its executable bits and "a.txt" gains them.
    Files permissions = baseVersion();
    permissions.remove("bin/start*");
    permissions["bin/start"] = "#!/bin/sh\necho start\n";
    permissions.remove("a.txt");
    permissions["a.txt*"] = "first";
    QTest::newRow("only permissions change") << permissions << qint64(0);

    // The old content is no help in producing the new one. The row sets no size limit, as just the
    // result matters here.
    Files rewritten = baseVersion();
    rewritten["lib/classes.jar"] = noiseBytes(9, 300 * 1024);
    QTest::newRow("file rewritten completely") << rewritten << qint64(0);
}

void TestDelta::appliedDeltaGivesTheFullPackagesFiles()
{
    QFETCH(Files, next);
    QFETCH(qint64, deltaLimit);
    QTemporaryDir work;
    Published published(work.path());
    QVERIFY(published.publish("1.0", baseVersion()));
    QVERIFY(published.publish("1.1", next));

    // `user` starts as 1.0 and is brought to 1.1 by the delta; `fresh` comes from the full 1.1
    // package and is what the delta must match.
    const QString user = work.path() + "/user";
    const QString fresh = work.path() + "/fresh";
    QVERIFY(published.unpack("1.0", user));
    QVERIFY(published.unpack("1.1", fresh));

    const DeltaApplication result =
        applyDelta(published.delta("1.0", "1.1"), user, "core", "1.0", "1.1");
    QVERIFY2(result.applied(), qPrintable(result.reason));
    // Every file with its bytes and permissions, every folder, nothing left over beside it.
    QCOMPARE(FileTree::snapshot(user), FileTree::snapshot(fresh));

    if (deltaLimit > 0)
        QVERIFY(QFileInfo(published.delta("1.0", "1.1")).size() < deltaLimit);
}

void TestDelta::refusedDeltaChangesNothing_data()
{
    QTest::addColumn<Interference>("interference");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("reason");

    const Interference none = [](const QString &, QString *) {
    };
    QTest::newRow("base file changed by the user")
        << Interference([](const QString &user, QString *) {
               QFile file(user + "/core/lib/runtime.bin");
               QVERIFY(file.open(QIODevice::ReadWrite));
               file.seek(5);
               file.write("user was here");
           })
        << "core"
        << "1.0"
        << "is not what version 1.0 has";
    QTest::newRow("base file missing") << Interference([](const QString &user, QString *) {
        QVERIFY(QFile::remove(user + "/core/b.txt"));
    }) << "core"
                                       << "1.0"
                                       << "\"core/b.txt\" is missing";
    QTest::newRow("base file replaced by a link")
        << Interference([](const QString &user, QString *) {
               QVERIFY(QFile::remove(user + "/core/a.txt"));
               PLANT_LINK_OR_SKIP(user + "/core/b.txt", user + "/core/a.txt");
           })
        << "core"
        << "1.0"
        << "\"core/a.txt\" is missing";
    QTest::newRow("another base version") << none << "core"
                                          << "0.9"
                                          << "not core 0.9 to 1.1";
    QTest::newRow("another module") << none << "fonts"
                                    << "1.0"
                                    << "not fonts 1.0 to 1.1";

    QTest::newRow("produced path with ..")
        << manifestPath("files", "core/../../escaped.txt") << "core"
        << "1.0"
        << "is refused";
    QTest::newRow("produced path absolute") << manifestPath("files", "/tmp/escaped.txt") << "core"
                                            << "1.0"
                                            << "is refused";
    QTest::newRow("produced path in another module")
        << manifestPath("files", "fonts/escaped.txt") << "core"
        << "1.0"
        << "is refused";
    QTest::newRow("produced path with a backslash")
        << manifestPath("files", "core\\..\\..\\escaped.txt") << "core"
        << "1.0"
        << "is refused";
    QTest::newRow("removed path leaving the folder")
        << manifestPath("removed", "core/../fonts/data.txt") << "core"
        << "1.0"
        << "is refused";
    QTest::newRow("folder path leaving the folder")
        << manifestPath("folders", "../outside") << "core"
        << "1.0"
        << "is refused";

    // Names Windows cannot write, or mixes up by letter case, refuse the delta everywhere.
    QTest::newRow("produced device name") << manifestPath("files", "core/aux.txt") << "core"
                                          << "1.0"
                                          << "name not allowed on Windows";
    QTest::newRow("produced name with a trailing dot")
        << manifestPath("files", "core/trailingdot.") << "core"
        << "1.0"
        << "name not allowed on Windows";
    QTest::newRow("folder with a reserved character")
        << manifestPath("folders", "core/what?") << "core"
        << "1.0"
        << "name not allowed on Windows";
    QTest::newRow("removed twin of a base file by case")
        << manifestPath("removed", "core/A.txt") << "core"
        << "1.0"
        << "only in letter case";

    QTest::newRow("patch damaged") << Interference([](const QString &, QString *deltaPath) {
        *deltaPath = rewrittenDelta(*deltaPath, [](QList<TestZipEntry> &entries) {
            for (TestZipEntry &entry : entries) {
                if (entry.name.startsWith("patches/"))
                    entry.data[entry.data.size() / 2] ^= 0x20;
            }
        });
    }) << "core"
                                   << "1.0"
                                   << "core/lib/runtime.bin";
    QTest::newRow("produced file digest wrong")
        << Interference([](const QString &, QString *deltaPath) {
               *deltaPath = rewrittenDelta(*deltaPath, [](QList<TestZipEntry> &entries) {
                   for (TestZipEntry &entry : entries) {
                       if (entry.name == "core/a.txt")
                           entry.data = "first, changed by someone else";
                   }
               });
           })
        << "core"
        << "1.0"
        << "core/a.txt";
    QTest::newRow("entry on the unsafe list")
        << Interference([](const QString &, QString *deltaPath) {
               *deltaPath = rewrittenDelta(*deltaPath, [](QList<TestZipEntry> &entries) {
                   entries.append(TestZipEntry{"../outside.txt", "x"});
               });
           })
        << "core"
        << "1.0"
        << "unsafe entry \"../outside.txt\"";
}

void TestDelta::refusedDeltaChangesNothing()
{
    QFETCH(Interference, interference);
    QFETCH(QString, key);
    QFETCH(QString, from);
    QFETCH(QString, reason);
    QTemporaryDir work;
    const Published &published = *patchRelease;

    const QString user = work.path() + "/user";
    QVERIFY(published.unpack("1.0", user));
    QVERIFY(writeFiles(user + "/fonts", {{"data.txt", "another module"}}));
    QString deltaPath = work.path() + "/delta.zip";
    QVERIFY(QFile::copy(published.delta("1.0", "1.1"), deltaPath));
    interference(user, &deltaPath);
    if (QTest::currentTestFailed() || FileTree::rowLacksLink())
        return;
    QVERIFY(!deltaPath.isEmpty());
    const QMap<QString, QString> before = FileTree::snapshot(user);

    const DeltaApplication result = applyDelta(deltaPath, user, key, from, "1.1");
    QCOMPARE(result.outcome, DeltaApplication::Outcome::Refused);
    QVERIFY2(result.reason.contains(reason), qPrintable(result.reason));
    // Untouched, and no staging or journal left beside the modules.
    QCOMPARE(FileTree::snapshot(user), before);
    QVERIFY(!QFileInfo::exists(work.path() + "/escaped.txt"));
    QVERIFY(!QFileInfo::exists(work.path() + "/outside"));
}

void TestDelta::killedMidApplyLeavesOldOrNewModule_data()
{
    // Path below the user folder whose appearance triggers the kill: the first exists once files
    // are being staged, the second once the moves have been written down.
    QTest::addColumn<QString>("killWhenExists");
    QTest::newRow("while staging") << QString(".tolvar-staging/core/files/core");
    QTest::newRow("while moving into place") << QString(".tolvar-staging/core/journal");
}

void TestDelta::killedMidApplyLeavesOldOrNewModule()
{
    QFETCH(QString, killWhenExists);
    QTemporaryDir work;
    const Published &published = *manyFiles;
    const QString fresh = work.path() + "/fresh";
    const QString old = work.path() + "/old";
    QVERIFY(published.unpack("1.1", fresh));
    QVERIFY(published.unpack("1.0", old));
    const QMap<QString, QString> newModule = FileTree::snapshot(fresh);
    const QMap<QString, QString> oldModule = FileTree::snapshot(old);

    int killedOld = 0;
    int killedNew = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString user = work.path() + QString("/user%1").arg(attempt);
        QVERIFY(FileTree::copy(old, user));
        QProcess driver;
        driver.start(deltaDriver, {published.delta("1.0", "1.1"), user, "core", "1.0", "1.1"});
        QVERIFY(driver.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        // waitForFinished(0) notices a driver that has already ended; its state alone would not
        // change without an event loop.
        while (!QFileInfo::exists(user + '/' + killWhenExists) && !driver.waitForFinished(0) &&
               clock.elapsed() < PATIENCE_MS) {
        }
        driver.kill();
        driver.waitForFinished();
        const bool committed = QFileInfo::exists(user + "/.tolvar-staging/core/journal");

        StagedInstall::recoverInterrupted(user, work.path());
        // Its versions are recorded by the loader's ledger, which this test has not.
        StagedInstall::forgetCompleted(user);
        const QMap<QString, QString> after = FileTree::snapshot(user);
        QVERIFY2(after == oldModule || after == newModule, qPrintable(user));
        // Before the journal the module is its old self; after it, its new self.
        if (after == oldModule) {
            QVERIFY(!committed);
            ++killedOld;
        } else {
            ++killedNew;
        }
    }
    qDebug() << "old afterwards:" << killedOld << "new afterwards:" << killedNew;
}

void TestDelta::publishingPicksTheNewestOlderVersions()
{
    QTemporaryDir work;
    Published published(work.path());
    // Weight that every version shares, so that each delta is worth making.
    const QByteArray shared = noiseBytes(7, 64 * 1024);
    // Published without deltas, so that the ones found later all come from 1.9.
    for (const QString version : {"1.0", "1.2", "1.10", "2.0-beta"})
        QVERIFY(published.publish(version, {{"v.txt", version.toUtf8()}, {"lib.bin", shared}}, 0));
    // A step back behind the beta, so that a newer version lies in the folder too.
    QVERIFY(published.publish("1.9", {{"v.txt", "1.9"}, {"new.txt", "n"}, {"lib.bin", shared}}, 3,
                              true));

    // The three newest versions older than 1.9, by the loader's version order.
    const QStringList deltas = QDir(work.path() + "/published/packages")
                                   .entryList({"*.delta.zip"}, QDir::Files, QDir::Name);
    // Up to three were allowed but just two versions qualify: 1.10 is newer than 1.9 when compared
    // by number, and so is the 2.0 beta. Comparing as text would put 1.10 before 1.9 and add a
    // delta from it.
    QCOMPARE(deltas, QStringList({"core-1.9-from-1.0.delta.zip", "core-1.9-from-1.2.delta.zip"}));

    const QJsonObject appcast =
        QJsonDocument::fromJson(readAll(work.path() + "/published/appcasts/core.json")).object();
    const QJsonArray listed = appcast["updates"]["windows"]["deltas"].toArray();
    // The appcast lists the newest base first, 1.2 before 1.0, whereas the folder listing above is
    // sorted by name.
    QCOMPARE(listed.size(), 2);
    QCOMPARE(listed[0]["from"].toString(), QString("1.2"));
    QCOMPARE(listed[0]["download-url"].toString(),
             QString("http://127.0.0.1/packages/core-1.9-from-1.2.delta.zip"));
    QCOMPARE(listed[0]["size"].toInteger(), QFileInfo(published.delta("1.2", "1.9")).size());
    QCOMPARE(listed[1]["from"].toString(), QString("1.0"));

    // A delta that would be no smaller than the package is not offered.
    QVERIFY(published.publish("2.1", {{"v.txt", "2.1"}}));
    QVERIFY(!QFileInfo::exists(published.delta("1.9", "2.1")));
    const QJsonObject withoutDelta =
        QJsonDocument::fromJson(readAll(work.path() + "/published/appcasts/core.json")).object();
    QVERIFY(!withoutDelta["updates"]["windows"].toObject().contains("deltas"));

    // 0 makes none, and the appcast then has no "deltas" at all.
    QVERIFY(published.publish("3.0", {{"v.txt", "3"}, {"lib.bin", shared}}, 0));
    const QJsonObject plain =
        QJsonDocument::fromJson(readAll(work.path() + "/published/appcasts/core.json")).object();
    QVERIFY(!plain["updates"]["windows"].toObject().contains("deltas"));
    QVERIFY(!QFileInfo::exists(published.delta("1.9", "3.0")));
}

void TestDelta::publishingRefusesADeltaItCannotVerify_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("a new version") << "1.1";
    // The package of that version is replaced only together with its appcast entry.
    QTest::newRow("the published version again") << "1.0";
}

void TestDelta::publishingRefusesADeltaItCannotVerify()
{
    QFETCH(QString, version);
    QTemporaryDir work;
    Published published(work.path());
    QVERIFY(published.publish("1.0", {{"v.txt", "1.0"}}));
    // A base package whose entries do not lie in the module's folder: no delta made from it
    // could be applied by a loader.
    QVERIFY(writeTestZip(published.package("0.9"), {{"elsewhere/v.txt", "0.9"}}));
    const QMap<QString, QString> before = FileTree::snapshot(work.path() + "/published");

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("cannot make the delta from 0.9 to " + version));
    QVERIFY(!published.publish(version, {{"v.txt", "changed"}}));
    QCOMPARE(FileTree::snapshot(work.path() + "/published"), before);
}

// Windows takes names that differ only in letter case for one: a delta across such a rename
// would be refused by every loader, so none is made, and the version is published all the same.
void TestDelta::publishingMakesNoDeltaAcrossARenameInCase()
{
    QTemporaryDir work;
    Published published(work.path());
    const QByteArray shared = noiseBytes(7, 64 * 1024);
    QVERIFY(published.publish("1.0", {{"ReadMe.txt", "1.0"}, {"lib.bin", shared}}));
    QVERIFY(published.publish("1.1", {{"readme.txt", "1.1"}, {"lib.bin", shared}}));
    QVERIFY(QFileInfo::exists(published.package("1.1")));
    QVERIFY(!QFileInfo::exists(published.delta("1.0", "1.1")));
    const QJsonObject appcast =
        QJsonDocument::fromJson(readAll(work.path() + "/published/appcasts/core.json")).object();
    QCOMPARE(appcast["updates"]["windows"]["latest-version"].toString(), QString("1.1"));
    QVERIFY(!appcast["updates"]["windows"].toObject().contains("deltas"));
}

// The same release installed through its full package or through its delta: the loader's
// folder must not depend on the path the update took (the next delta's base digests are
// those of the published version), while what the application made there stays.
void TestDelta::fullAndDeltaUpdateLeaveTheSameFolder()
{
    QTemporaryDir work;
    QVERIFY(work.isValid());
    const Published &published = *patchRelease;
    // The installers consume what they install.
    const auto copied = [&work](const QString &from) {
        const QString to = work.path() + "/download-" + QFileInfo(from).fileName();
        QFile::remove(to);
        return QFile::copy(from, to) ? to : QString();
    };

    QMap<QString, QString> after[2];
    for (const bool throughDelta : {false, true}) {
        const QString user = work.path() + (throughDelta ? "/delta" : "/full");
        QVERIFY(QDir().mkpath(user));
        UpdateTaskList tasks = buildModuleTable("http://127.0.0.1:9");
        UpdateTask &core = *findTaskById(tasks, "core");
        installPackage(tasks, core, copied(published.package("1.0")), "1.0", user, nullptr);
        QCOMPARE(core.version, QString("1.0"));
        // The journals stay until a ledger records the versions; here nobody writes one.
        StagedInstall::forgetCompleted(user);
        QVERIFY(writeFiles(user + "/core/settings", {{"made-by-the-application.cfg", "mine"}}));

        if (throughDelta) {
            QCOMPARE(
                installDeltaPackage(tasks, core, copied(published.delta("1.0", "1.1")), "1.1", user)
                    .result,
                DeltaInstallResult::Installed);
        } else {
            installPackage(tasks, core, copied(published.package("1.1")), "1.1", user, nullptr);
        }
        QCOMPARE(core.version, QString("1.1"));
        StagedInstall::forgetCompleted(user);
        after[throughDelta] = FileTree::snapshot(user);
    }

    QCOMPARE(after[0].keys(), after[1].keys());
    for (auto it = after[0].cbegin(); it != after[0].cend(); ++it)
        QVERIFY2(after[1].value(it.key()) == *it,
                 qPrintable(it.key() + ": " + *it + " / " + after[1].value(it.key())));
    QVERIFY(!after[0].contains("core/old/gone.txt"));
    QVERIFY(!after[0].contains("core/old"));
    QVERIFY(after[0].contains("core/settings/made-by-the-application.cfg"));
    QVERIFY(after[0].contains("core/lib/runtime.bin"));
}

QTEST_GUILESS_MAIN(TestDelta)
#include "tst_delta.moc"
