// An accepted update of a whole module fetches the delta from the recorded version, applies
// it, and falls back to the full package in the same run whenever the delta cannot be used.
// The real launcher window, checker and download window run inside this process (the prompt is
// answered through the real message box) against a loopback service serving packages and
// deltas made by the publishing code; the loader holds the tests' vendor public key.
#include "boxanswerer.h"
#include "filetree.h"
#include "loaderfixture.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "modulepublisher.h"
#include "moduleservice.h"
#include "noisebytes.h"
#include "packagesignature.h"
#include "packagesigning.h"
#include "patience.h"

#include <QDir>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>

#include <functional>

namespace {

// The fonts module in 1.0 and 1.1, published with the real tool code: 1.1 changes a large
// file in two places, changes and adds a small one and drops one.
struct FontsRelease
{
    QTemporaryDir folder;
    QString published() const { return folder.path() + "/published"; }
    QString package(const QString &version) const
    {
        return published() + "/packages/fonts-" + version + ".zip";
    }
    QString delta() const { return published() + "/packages/fonts-1.1-from-1.0.delta.zip"; }

    bool publish(const QString &version, const QMap<QString, QByteArray> &files)
    {
        const QString source = folder.path() + "/src-" + version;
        for (auto it = files.cbegin(); it != files.cend(); ++it) {
            if (!writeWholeFile(source + '/' + it.key(), *it))
                return false;
        }
        PublishRequest request;
        request.root = published();
        request.key = "fonts";
        request.version = version;
        request.sourceDir = source;
        request.baseUrl = "http://127.0.0.1/packages";
        ModulePublisher publisher(request);
        return publisher.publish();
    }

    bool make()
    {
        QMap<QString, QByteArray> files{{"glyphs.bin", noiseBytes(1, 1024 * 1024)},
                                        {"index.txt", "fonts 1.0"},
                                        {"retired.txt", "gone in 1.1"}};
        if (!publish("1.0", files))
            return false;
        files["glyphs.bin"].replace(1000, 8, "NEWGLYPH");
        files["glyphs.bin"].replace(900000, 8, "NEWGLYPH");
        files["index.txt"] = "fonts 1.1";
        files["added.txt"] = "new in 1.1";
        files.remove("retired.txt");
        return publish("1.1", files);
    }
};

const FontsRelease &fontsRelease()
{
    static FontsRelease release;
    static const bool made = release.make();
    if (!made)
        qFatal("cannot publish the fonts module");
    return release;
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

enum class Setup
{
    WholeModule,
    UserChangedBaseFile,
    DeltaSignedForAnotherBase,
    DeltaSignedForAnotherVersion,
    DeltaSignedForAnotherModule,
    DeltaMissing,
    DeltaDamaged,
    UnfinishedInstall,
};

} // namespace

Q_DECLARE_METATYPE(Setup)

class TestDeltaUpdate : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void acceptedUpdate_data();
    void acceptedUpdate();

private:
    QTemporaryDir home;
    std::unique_ptr<LoaderPaths> paths;
    // Everything the loader logs, so a row can check that the log says why.
    std::unique_ptr<MessageCapture> capturedLog;
};

void TestDeltaUpdate::initTestCase()
{
    QVERIFY(home.isValid());
    paths = takeHomeInThisProcess(home.path());
    QVERIFY(QFileInfo::exists(fontsRelease().delta()));
    capturedLog = std::make_unique<MessageCapture>(MessageCapture::PassOn::Yes);
}

// The handler found is back before QtTest ends its own logging.
void TestDeltaUpdate::cleanupTestCase()
{
    capturedLog.reset();
}

void TestDeltaUpdate::init()
{
    QVERIFY(QDir(paths->userDataPath).removeRecursively());
    QVERIFY(QDir(paths->downloadPath).removeRecursively());
    QFile::remove(paths->argumentsFile());
    capturedLog->clear();
}

void TestDeltaUpdate::acceptedUpdate_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<bool>("prompted");
    QTest::addColumn<int>("deltaRequests");
    QTest::addColumn<int>("packageRequests");
    QTest::addColumn<QString>("logged"); // a piece of the log that says why; empty: nothing

    QTest::newRow("delta applied") << Setup::WholeModule << true << 1 << 0 << "成功应用增量包";
    QTest::newRow("base file changed by the user")
        << Setup::UserChangedBaseFile << true << 1 << 1 << "is not what version 1.0 has";
    QTest::newRow("delta signed for another base")
        << Setup::DeltaSignedForAnotherBase << true << 1 << 1 << "does not hold";
    QTest::newRow("delta signed for another version")
        << Setup::DeltaSignedForAnotherVersion << true << 1 << 1 << "does not hold";
    QTest::newRow("delta signed for another module")
        << Setup::DeltaSignedForAnotherModule << true << 1 << 1 << "does not hold";
    QTest::newRow("delta missing on the server")
        << Setup::DeltaMissing << true << 1 << 1 << "增量包下载失败，改为下载完整安装包";
    QTest::newRow("delta damaged, signature made for the damage")
        << Setup::DeltaDamaged << true << 1 << 1 << "增量包无法使用，改为下载完整安装包";
    // Last: a forced download leaves its checker mandatory for the rest of the process.
    QTest::newRow("unfinished install is forced, whole")
        << Setup::UnfinishedInstall << false << 0 << 1 << "";
}

void TestDeltaUpdate::acceptedUpdate()
{
    QFETCH(Setup, setup);
    QFETCH(bool, prompted);
    QFETCH(int, deltaRequests);
    QFETCH(int, packageRequests);
    QFETCH(QString, logged);
    const FontsRelease &release = fontsRelease();

    // Every module installed and recorded; fonts is 1.0 exactly as its package gives it.
    QVERIFY(installModules(*paths,
                           QStringList(MODULE_FOLDERS).filter(QRegularExpression("^(?!fonts$)")),
                           ModuleService::installedLedger()));
    QVERIFY(!JlCompress::extractDir(release.package("1.0"), paths->userModulePath).isEmpty());
    if (setup == Setup::UserChangedBaseFile)
        QVERIFY(writeWholeFile(paths->userModulePath + "/fonts/glyphs.bin", "edited by the user"));
    if (setup == Setup::UnfinishedInstall)
        QVERIFY(writeWholeFile(paths->userModulePath + "/.fonts.unrecorded", ""));

    ModuleService service;
    QVERIFY(service.listen());
    // The window in this process asks the service through the address the loaders get.
    qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    service.signWith("vendor");
    service.publishInstalledVersions();
    service.publishRaw("fonts", "1.1", readBytes(release.package("1.1")), "fonts-1.1.zip");
    QByteArray delta = readBytes(release.delta());
    if (setup == Setup::DeltaDamaged) {
        // A byte inside the stored zstd patch (its frame starts with the zstd magic number).
        const qsizetype patch = delta.indexOf(QByteArray::fromHex("28b52ffd"));
        QVERIFY(patch > 0);
        delta[patch + 24] = char(delta.at(patch + 24) ^ 0x40);
    }
    service.publishDelta("fonts", "1.0", delta, "fonts-1.1-from-1.0.delta.zip");
    if (setup == Setup::DeltaMissing) {
        service.http().route("/packages/fonts-1.1-from-1.0.delta.zip",
                             [](const TestHttpServer::Request &, QTcpSocket *socket) {
                                 TestHttpServer::respond(socket, 404, "not here\n");
                             });
    }
    const auto wrongSignature = [&](const QString &key, const QString &from, const QString &to) {
        service.setDeltaSignature("fonts", "1.0",
                                  PackageSigning::signDelta("vendor", key, from, to, delta));
    };
    if (setup == Setup::DeltaSignedForAnotherBase)
        wrongSignature("fonts", "0.9", "1.1");
    if (setup == Setup::DeltaSignedForAnotherVersion)
        wrongSignature("fonts", "1.0", "1.2");
    if (setup == Setup::DeltaSignedForAnotherModule)
        wrongSignature("sound", "1.0", "1.1");

    BoxAnswerer answerer(
        [](QMessageBox *box) { return box->windowTitle() == QString("拓瓦(tolvar)"); },
        QMessageBox::Yes);
    {
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(paths->argumentsFile()), PATIENCE_MS);
    }
    const QString log = capturedLog->lines().join('\n');
    QCOMPARE(answerer.answered, prompted);
    QVERIFY2(service.deltaRequests("fonts", "1.0") == deltaRequests, qPrintable(log));
    QVERIFY2(service.packageRequests("fonts") == packageRequests, qPrintable(log));
    if (!logged.isEmpty())
        QVERIFY2(log.contains(logged), qPrintable(log));

    // Whichever way it came, the module holds every file of the 1.1 package, byte for byte,
    // and the ledger records 1.1. A delta also removes what 1.1 dropped.
    QTemporaryDir fresh;
    QVERIFY(!JlCompress::extractDir(release.package("1.1"), fresh.path()).isEmpty());
    const QMap<QString, QString> expected = FileTree::snapshot(fresh.path() + "/fonts");
    QMap<QString, QString> installed = FileTree::snapshot(paths->userModulePath + "/fonts");
    if (packageRequests > 0)
        installed.remove("retired.txt"); // a full package unpacks over what is there
    QCOMPARE(installed, expected);
    const QString ledger = readWholeFile(paths->ledgerPath());
    QVERIFY2(ledger.contains("\nfonts,1.1\n"), qPrintable(ledger));
    // Nothing left behind: no delta, no staging, no journal, no unfinished mark; only the list
    // of the files 1.1 installed, which the next full update goes by.
    QCOMPARE(filesBelow(paths->downloadPath), QStringList());
    for (const QString &name :
         QDir(paths->userModulePath)
             .entryList(QDir::Hidden | QDir::AllEntries | QDir::NoDotAndDotDot))
        QVERIFY2(!name.startsWith('.') || name == ".fonts.files", qPrintable(name));
    QStringList listed;
    for (const QString &file : expected.keys()) {
        if (expected.value(file).startsWith("file"))
            listed.append("fonts/" + file);
    }
    QCOMPARE(readWholeFile(paths->userModulePath + "/.fonts.files"), listed.join('\n') + '\n');
}

QTEST_MAIN(TestDeltaUpdate)
#include "tst_deltaupdate.moc"
