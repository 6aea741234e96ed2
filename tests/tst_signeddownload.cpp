// A loader that holds a public key must never hand on a package its vendor did not sign for
// that module and version: the download window checks each package as it is written and, when
// it fails, ends the transfer in its failure path (no file left, the empty path reported once,
// a warning saying why). Packages, appcasts and the download window are real; the servers run
// on 127.0.0.1 in this process.
#include "boxanswerer.h"
#include "downloader.h"
#include "packagesigning.h"
#include "patience.h"
#include "testhttpserver.h"
#include "updaterregistry.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString moduleKey = QStringLiteral("core");
const QString latestVersion = QStringLiteral("2.4.1");

// How the served package relates to its signature.
enum class Signature
{
    Good,           // made by the vendor's key for this module, version and package
    PackageChanged, // as Good, but one byte of the served package differs
    None,
    OtherModule,
    OtherVersion,
    OtherKey,
    Malformed,
};

QByteArray changedByte(QByteArray data)
{
    data[data.size() / 3] = char(data.at(data.size() / 3) ^ 0x20);
    return data;
}

struct Served
{
    QByteArray bytes;  // what the server sends
    QString signature; // what the appcast says
};

Served prepare(Signature kind, const QByteArray &package)
{
    switch (kind) {
    case Signature::Good:
        return {package, PackageSigning::sign("vendor", moduleKey, latestVersion, package)};
    case Signature::PackageChanged:
        return {changedByte(package),
                PackageSigning::sign("vendor", moduleKey, latestVersion, package)};
    case Signature::None:
        return {package, QString()};
    case Signature::OtherModule:
        return {package, PackageSigning::sign("vendor", "jetrt", latestVersion, package)};
    case Signature::OtherVersion:
        return {package, PackageSigning::sign("vendor", moduleKey, "2.4.0", package)};
    case Signature::OtherKey:
        return {package, PackageSigning::sign("other", moduleKey, latestVersion, package)};
    case Signature::Malformed:
        return {package, QStringLiteral("c2lnbmF0dXJl")};
    }
    return {};
}

void servePackage(TestHttpServer &server, const QString &fileName, const QByteArray &bytes)
{
    server.route("/packages/" + fileName, [bytes](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respond(s, 200, bytes, {{"Content-Type", "application/octet-stream"}});
    });
}

// The download folder's files, less the window's record of the packages it saved there.
QStringList filesIn(const QString &folder)
{
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    files.removeAll(QStringLiteral(".tolvar-saved"));
    return files;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The update prompt: the first message box with a Yes button.
bool isPrompt(QDialog *dialog)
{
    auto *box = qobject_cast<QMessageBox *>(dialog);
    return box && box->button(QMessageBox::Yes);
}

} // namespace

Q_DECLARE_METATYPE(Signature)

class TestSignedDownload : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void downloadWindowChecksThePackage_data();
    void downloadWindowChecksThePackage();
    void checkerHandsOverWhatToCheck_data();
    void checkerHandsOverWhatToCheck();

private:
    std::unique_ptr<QTemporaryDir> downloads;
};

void TestSignedDownload::init()
{
    downloads = std::make_unique<QTemporaryDir>();
    QVERIFY(downloads->isValid());
}

void TestSignedDownload::downloadWindowChecksThePackage_data()
{
    QTest::addColumn<bool>("keySet");
    QTest::addColumn<Signature>("signature");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("refusal"); // a piece of the warning; empty: the package is kept

    const QString zip = QStringLiteral("core-2.4.1.zip");
    const qint64 small = 300 * 1024;
    const QString notHeld = QStringLiteral("does not hold");

    QTest::newRow("signed") << true << Signature::Good << zip << small << "";
    QTest::newRow("one byte changed")
        << true << Signature::PackageChanged << zip << small << notHeld;
    QTest::newRow("no signature") << true << Signature::None << zip << small << "no signature";
    QTest::newRow("signed for another module")
        << true << Signature::OtherModule << zip << small << notHeld;
    QTest::newRow("signed for another version")
        << true << Signature::OtherVersion << zip << small << notHeld;
    QTest::newRow("signed by another key")
        << true << Signature::OtherKey << zip << small << notHeld;
    QTest::newRow("malformed signature")
        << true << Signature::Malformed << zip << small << "not base64 of 64 bytes";
    QTest::newRow("installer signed") << true << Signature::Good << "setup.exe" << small << "";
    QTest::newRow("installer changed")
        << true << Signature::PackageChanged << "setup.exe" << small << notHeld;
    // Several times the download window's read buffer: every piece, whichever way it reaches
    // the file, must reach the digest too.
    QTest::newRow("signed, 24 MiB") << true << Signature::Good << zip << qint64(24 << 20) << "";
    QTest::newRow("changed, 24 MiB")
        << true << Signature::PackageChanged << zip << qint64(24 << 20) << notHeld;

    QTest::newRow("no key, no signature") << false << Signature::None << zip << small << "";
    QTest::newRow("no key, changed package")
        << false << Signature::PackageChanged << zip << small << "";
}

void TestSignedDownload::downloadWindowChecksThePackage()
{
    QFETCH(bool, keySet);
    QFETCH(Signature, signature);
    QFETCH(QString, fileName);
    QFETCH(qint64, size);
    QFETCH(QString, refusal);

    const Served served = prepare(signature, TestHttpServer::patternBytes(0, size));
    if (signature != Signature::None && signature != Signature::Malformed)
        QVERIFY(!served.signature.isEmpty());
    TestHttpServer server;
    QVERIFY(server.listen());
    servePackage(server, fileName, served.bytes);

    Downloader window;
    window.setDownloadDir(downloads->path());
    window.setUseCustomInstallProcedures(true);
    window.setPackageExpectation({keySet ? PackageSigning::publicKey("vendor") : QByteArray(),
                                  moduleKey, latestVersion, served.signature});
    window.setUrlId("http://127.0.0.1/softver/index.php?lib=core");
    window.setFileName(fileName);
    QSignalSpy reports(&window, &Downloader::downloadFinished);
    if (!refusal.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^安装包签名无效 .*" + refusal));
    }
    window.startDownload(server.url("/packages/" + fileName));
    QVERIFY(reports.wait(PATIENCE_MS));
    QCoreApplication::processEvents();

    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toString(), "http://127.0.0.1/softver/index.php?lib=core");
    const QString finalPath = QDir(downloads->path()).filePath(fileName);
    if (refusal.isEmpty()) {
        QCOMPARE(reports.at(0).at(1).toString(), finalPath);
        QCOMPARE(filesIn(downloads->path()), QStringList{fileName});
        QVERIFY(fileBytes(finalPath) == served.bytes);
    } else {
        QCOMPARE(reports.at(0).at(1).toString(), QString());
        QCOMPARE(filesIn(downloads->path()), QStringList());
    }
}

void TestSignedDownload::checkerHandsOverWhatToCheck_data()
{
    QTest::addColumn<bool>("forced");
    QTest::addColumn<Signature>("signature");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("kept");

    const QString zip = QStringLiteral("core-2.4.1.zip");
    const QString exe = QStringLiteral("core-setup.exe");
    QTest::newRow("prompt, signed") << false << Signature::Good << zip << true;
    QTest::newRow("prompt, changed") << false << Signature::PackageChanged << zip << false;
    QTest::newRow("prompt, another version") << false << Signature::OtherVersion << zip << false;
    QTest::newRow("forced, signed") << true << Signature::Good << zip << true;
    QTest::newRow("forced, changed") << true << Signature::PackageChanged << zip << false;
    QTest::newRow("forced, no signature") << true << Signature::None << zip << false;
    QTest::newRow("forced installer, signed") << true << Signature::Good << exe << true;
    QTest::newRow("forced installer, changed") << true << Signature::PackageChanged << exe << false;
}

// The launcher's way: the registry is told the module key and the public key for the module's
// URL, and the checker passes them on with the appcast's version and signature.
void TestSignedDownload::checkerHandsOverWhatToCheck()
{
    QFETCH(bool, forced);
    QFETCH(Signature, signature);
    QFETCH(QString, fileName);
    QFETCH(bool, kept);

    const Served served = prepare(signature, TestHttpServer::patternBytes(0, 200 * 1024));
    TestHttpServer server;
    QVERIFY(server.listen());
    servePackage(server, fileName, served.bytes);
    QJsonObject platform{{"latest-version", latestVersion},
                         {"download-url", server.url("/packages/" + fileName).toString()}};
    if (!served.signature.isEmpty())
        platform.insert("signature", served.signature);
    const QByteArray appcast =
        QJsonDocument(QJsonObject{{"updates", QJsonObject{{"windows", platform}}}}).toJson();
    server.route("/softver/index.php", [appcast](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respond(s, 200, appcast, {{"Content-Type", "application/json"}});
    });

    // Each row has a checker of its own: the registry keeps one per URL text.
    const QString url = server.url("/softver/index.php?lib=core").toString();
    UpdaterRegistry *registry = UpdaterRegistry::getInstance();
    registry->setDownloadDir(url, downloads->path());
    registry->setUseCustomInstallProcedures(url, true);
    registry->setModuleVersion(url, "2.0");
    registry->setModuleName(url, forced ? "force" : "核心库");
    registry->setPackageVerification(url, moduleKey, PackageSigning::publicKey("vendor"));

    QSignalSpy reports(registry, &UpdaterRegistry::downloadFinished);
    if (!kept)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^安装包签名无效 "));
    std::unique_ptr<BoxAnswerer> answerer;
    if (!forced)
        answerer = std::make_unique<BoxAnswerer>(
            QList<BoxAnswerer::Step>{BoxAnswerer::click(QMessageBox::Yes)},
            BoxAnswerer::AfterSteps::Stop, isPrompt);
    registry->checkForUpdates(url);
    QVERIFY(reports.wait(PATIENCE_MS));
    QCoreApplication::processEvents();

    if (answerer)
        QVERIFY(answerer->answered);
    QCOMPARE(registry->getPackageSignature(url), served.signature);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toString(), url);
    const QString finalPath = QDir(downloads->path()).filePath(fileName);
    QCOMPARE(reports.at(0).at(1).toString(), kept ? finalPath : QString());
    QCOMPARE(filesIn(downloads->path()), kept ? QStringList{fileName} : QStringList());
    QCOMPARE(server.requestCount("/packages/" + fileName), 1);
}

QTEST_MAIN(TestSignedDownload)
#include "tst_signeddownload.moc"
