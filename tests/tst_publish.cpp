// The publishing tool as a vendor runs it: what it refuses (leaving the published folder
// exactly as it was), the appcast it writes or updates, and packages that unpack, with the
// loader's own extraction call, to the files of the source folder.
#include "filetree.h"
#include "packagesignature.h"
#include "packagesigning.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>

#ifdef Q_OS_WIN
#include <windows.h>

// Qt reads a file's access list for its permissions while this is above zero.
extern Q_CORE_EXPORT int qt_ntfs_permission_lookup;
#endif

namespace {

const QString dataDir = QStringLiteral(TOLVAR_TEST_DATA "/publish");
const QString base = QStringLiteral("http://127.0.0.1:8080/packages");

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Run publish(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(TOLVAR_PUBLISH_EXE), arguments);
    Run run;
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
#ifdef Q_OS_WIN
    // The console's line ends there; the texts compared are the same.
    run.out.replace("\r\n", "\n");
    run.err.replace("\r\n", "\n");
#endif
    return run;
}

QStringList filled(QStringList arguments, const QMap<QString, QString> &places)
{
    for (QString &argument : arguments) {
        for (auto place = places.cbegin(); place != places.cend(); ++place)
            argument.replace(place.key(), place.value());
    }
    return arguments;
}

QJsonObject readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Writes `bytes` to a new file at `path` with its last name exactly as given. Windows turns a
// device name or a trailing dot into something else unless the path comes in the "\\?\" form,
// which Qt's own file class takes apart again.
bool writeNamedAsIs(const QString &path, const QByteArray &bytes)
{
#ifdef Q_OS_WIN
    const std::wstring verbatim =
        (QStringLiteral("\\\\?\\") + QDir::toNativeSeparators(QDir::cleanPath(path)))
            .toStdWString();
    HANDLE file = CreateFileW(verbatim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) &&
                    written == DWORD(bytes.size());
    return CloseHandle(file) && ok;
#else
    QFile file(path);
    return file.open(QIODevice::NewOnly) && file.write(bytes) == bytes.size();
#endif
}

// A symbolic link at `link` to the file `target`. On Windows through the system's own call:
// QFile::link makes a shortcut there, a plain file.
bool makeFileLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    const std::wstring from = QDir::toNativeSeparators(link).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    return CreateSymbolicLinkW(from.c_str(), to.c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
#else
    return QFile::link(target, link);
#endif
}

constexpr QFile::Permissions unixBits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

} // namespace

class TestPublish : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void refusals_data();
    void refusals();
    void appcast_data();
    void appcast();
    void roundTrip_data();
    void roundTrip();
    void signedPackages();
    void olderVersionWhenMeant();
    void keyGeneration();
    void privateKeyOwnerOnly();

private:
    QTemporaryDir work;
    QString module;    // a copy of the fixture module with permissions git cannot keep
    QString template_; // a published folder with one module and two traps in it
    QMap<QString, QString> places;
    QStringList namedSources; // the tags of the sources with names Windows refuses
};

void TestPublish::initTestCase()
{
    QVERIFY(work.isValid());
    module = work.filePath(QStringLiteral("module"));
    QVERIFY(FileTree::copy(dataDir + QStringLiteral("/module"), module));
    QVERIFY(QFile::setPermissions(module + QStringLiteral("/lib/data.bin"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QVERIFY(QDir().mkpath(module + QStringLiteral("/empty")));

    const QString empty = work.filePath(QStringLiteral("only-folders"));
    QVERIFY(QDir().mkpath(empty + QStringLiteral("/nothing/inside")));
    const QString linked = work.filePath(QStringLiteral("linked"));
    QVERIFY(QDir().mkpath(linked));
    QVERIFY(QFile::copy(dataDir + QStringLiteral("/module/readme.txt"),
                        linked + QStringLiteral("/readme.txt")));
    QVERIFY(makeFileLink(dataDir + QStringLiteral("/module/readme.txt"),
                         linked + QStringLiteral("/link.txt")));
    const QString plainFile = work.filePath(QStringLiteral("plain.txt"));
    QVERIFY(QFile::copy(dataDir + QStringLiteral("/module/readme.txt"), plainFile));

    template_ = work.filePath(QStringLiteral("template"));
    const Run first = publish({"--root", template_, "--key", "core", "--version", "1.0.0",
                               "--source", module, "--base-url", base, "--changelog", "first"});
    QVERIFY2(first.exitCode == 0, first.err.constData());
    // An appcast the vendor broke by hand, and a folder where a package would go.
    QFile broken(template_ + QStringLiteral("/appcasts/fonts.json"));
    QVERIFY(broken.open(QIODevice::WriteOnly));
    broken.write("{ \"updates\": ");
    broken.close();
    QVERIFY(QDir().mkpath(template_ + QStringLiteral("/packages/ui-2.0.0.zip")));

    places = {{"{module}", module},
              {"{empty}", empty},
              {"{linked}", linked},
              {"{file}", plainFile},
              {"{missing}", work.filePath(QStringLiteral("no-such-folder"))},
              {"{work}", work.path()},
              {"{base}", base},
              {"{keys}", QStringLiteral(TOLVAR_TEST_DATA "/signing")}};

    // Sources holding a name that every loader refuses, because Windows cannot write it. Made
    // only where the name can exist: on Linux all of them; on Windows the device names and the
    // trailing dot through the path form that hands a name to the file system as it is, as a
    // vendor's tool might have written them, while a question mark, a backslash in a name or
    // two names that differ in case alone cannot exist there.
    struct RefusedName
    {
        const char *tag;
        QStringList names;
        bool windowsHolds;
    };
    const QList<RefusedName> refusedNames{
        {"aux", {"aux.txt"}, true},
        {"con", {"con"}, true},
        {"nul", {"lib/nul.json"}, true},
        {"lpt1", {"lpt1.log"}, true},
        {"backslash", {"a\\b.txt"}, false},
        {"trailing-dot", {"lib/trailingdot."}, true},
        {"question-mark", {"what?.txt"}, false},
        {"case-twins", {"lib/README.txt", "lib/readme.txt"}, false},
    };
    for (const RefusedName &refused : refusedNames) {
#ifdef Q_OS_WIN
        if (!refused.windowsHolds)
            continue;
#endif
        const QString tag = QString::fromLatin1(refused.tag);
        const QString folder = work.filePath(QStringLiteral("named-") + tag);
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/lib")));
        for (const QString &name : QStringList{QStringLiteral("lib/ok.txt")} + refused.names) {
            const QString path = folder + QLatin1Char('/') + name;
            QVERIFY2(writeNamedAsIs(path, name.toUtf8()), qPrintable(path));
        }
        places.insert(QLatin1Char('{') + tag + QLatin1Char('}'), folder);
        namedSources << tag;
    }
}

void TestPublish::refusals_data()
{
    QTest::addColumn<QStringList>("arguments"); // all but --root
    QTest::addColumn<QString>("message");

    const auto with = [](const QString &key, const QString &version, const QString &source,
                         const QString &baseUrl) {
        return QStringList{"--key",    key,    "--version",  version,
                           "--source", source, "--base-url", baseUrl};
    };
    QTest::newRow("key in capitals")
        << with("Core", "2.0.0", "{module}", "{base}") << "unknown module key \"Core\"";
    QTest::newRow("key outside the nine")
        << with("jre", "2.0.0", "{module}", "{base}") << "unknown module key \"jre\"";
    QTest::newRow("empty key") << with("", "2.0.0", "{module}", "{base}")
                               << "unknown module key \"\"";
    QTest::newRow("empty version")
        << with("core", "", "{module}", "{base}") << "the version must not be empty";
    QTest::newRow("blank version")
        << with("core", "  ", "{module}", "{base}") << "the version must not be empty";
    QTest::newRow("version that climbs folders")
        << with("core", "1.0/../../x", "{module}", "{base}") << "may hold only";
    QTest::newRow("version without digit")
        << with("core", "beta", "{module}", "{base}") << "holds no digit";
    // The template names core 1.0.0.
    QTest::newRow("version with four numeric parts")
        << with("core", "1.0.0.5", "{module}", "{base}") << "more than three numeric parts";
    QTest::newRow("version older than the published one")
        << with("core", "0.9.9", "{module}", "{base}") << "is not newer than the published";
    QTest::newRow("version equal to the published one by the loader's order")
        << with("core", "1.0", "{module}", "{base}") << "is not newer than the published";
    QTest::newRow("pre-release of the published version")
        << with("core", "1.0.0-rc1", "{module}", "{base}") << "is not newer than the published";
    QTest::newRow("four numeric parts even when an older version is meant")
        << with("core", "2.0.0.1", "{module}", "{base}") + QStringList{"--allow-older"}
        << "more than three numeric parts";
    for (const QString &tag : std::as_const(namedSources)) {
        QTest::addRow("source with a name Windows refuses: %s", qPrintable(tag))
            << with("core", "2.0.0", QStringLiteral("{%1}").arg(tag), "{base}")
            << "name not allowed on Windows";
    }
    QTest::newRow("missing source folder")
        << with("core", "2.0.0", "{missing}", "{base}") << "does not exist";
    QTest::newRow("source is a file")
        << with("core", "2.0.0", "{file}", "{base}") << "is not a folder";
    QTest::newRow("source without files")
        << with("core", "2.0.0", "{empty}", "{base}") << "holds no files";
    QTest::newRow("source with a link")
        << with("core", "2.0.0", "{linked}", "{base}") << "is a symbolic link";
    QTest::newRow("published folder inside the source")
        << with("core", "2.0.0", "{work}", "{base}") << "lies inside the source folder";
    QTest::newRow("base address not http")
        << with("core", "2.0.0", "{module}", "ftp://127.0.0.1/packages")
        << "is not an http or https address";
    QTest::newRow("base address without host")
        << with("core", "2.0.0", "{module}", "packages") << "is not an http or https address";
    QTest::newRow("base address with query")
        << with("core", "2.0.0", "{module}", "http://127.0.0.1/get?file=") << "query";
    QTest::newRow("web page not http")
        << with("core", "2.0.0", "{module}", "{base}") + QStringList{"--open-url", "javascript:x"}
        << "is not an http or https address";
    QTest::newRow("appcast broken by hand")
        << with("fonts", "2.0.0", "{module}", "{base}") << "is not a JSON object";
    QTest::newRow("package place taken by a folder")
        << with("ui", "2.0.0", "{module}", "{base}") << "cannot write the package";
    QTest::newRow("changelog file missing")
        << with("core", "2.0.0", "{module}", "{base}") +
               QStringList{"--changelog-file", "{missing}/changes.html"}
        << "cannot read the changelog";
    QTest::newRow("signing key missing") << with("core", "2.0.0", "{module}", "{base}") +
                                                QStringList{"--signing-key", "{missing}/vendor.pem"}
                                         << "cannot read the signing key";
    QTest::newRow("signing key not a key")
        << with("core", "2.0.0", "{module}", "{base}") + QStringList{"--signing-key", "{file}"}
        << "is not an Ed25519 private key";
    QTest::newRow("signing key of another kind")
        << with("core", "2.0.0", "{module}", "{base}") +
               QStringList{"--signing-key", "{keys}/p256.pem"}
        << "is not an Ed25519 private key";
    QTest::newRow("signing key with a bad version")
        << with("core", "", "{module}", "{base}") +
               QStringList{"--signing-key", "{keys}/vendor.pem"}
        << "the version must not be empty";
    QTest::newRow("key generation while publishing")
        << with("core", "2.0.0", "{module}", "{base}") +
               QStringList{"--generate-key", "{work}/new-key.pem"}
        << "does not go with it";
    QTest::newRow("signed and unsigned at once")
        << with("core", "2.0.0", "{module}", "{base}") +
               QStringList{"--signing-key", "{keys}/vendor.pem", "--unsigned"}
        << "give --signing-key or --unsigned, not both";
    QTest::newRow("public key file without key generation")
        << with("core", "2.0.0", "{module}", "{base}") +
               QStringList{"--public-key-out", "{work}/new-key.pub"}
        << "goes only with --generate-key";
    QTest::newRow("no key") << QStringList{"--version", "2.0.0",      "--source",
                                           "{module}",  "--base-url", "{base}"}
                            << "missing --key";
    QTest::newRow("no base address")
        << QStringList{"--key", "core", "--version", "2.0.0", "--source", "{module}"}
        << "missing --base-url";
}

void TestPublish::refusals()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

#ifdef Q_OS_WIN
    if (QLatin1String(QTest::currentDataTag()) == QLatin1String("source with a link") &&
        !QFileInfo(places.value("{linked}") + QStringLiteral("/link.txt")).isSymLink())
        QSKIP("no symbolic link was made: Wine 8's CreateSymbolicLinkW reports success and "
              "makes none");
#endif
    // Each row gets its own copy, so one faulty refusal cannot hide behind another.
    const QString root = work.filePath(QStringLiteral("published-%1").arg(QTest::currentDataTag()));
    QVERIFY(FileTree::copy(template_, root));
    const QMap<QString, QString> before = FileTree::snapshot(root);
    QVERIFY(before.contains(QStringLiteral("packages/core-1.0.0.zip")));

    const Run run = publish(QStringList{"--root", root} + filled(arguments, places));
    QVERIFY2(run.exitCode > 0, run.out.constData());
    QVERIFY2(QString::fromUtf8(run.err).contains(message), run.err.constData());
    QVERIFY(run.out.isEmpty());
    QCOMPARE(FileTree::snapshot(root), before);
}

void TestPublish::appcast_data()
{
    QTest::addColumn<QString>("existing"); // fixture copied in as appcasts/core.json first
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("baseUrl");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray plainEntry =
        R"("windows": {"latest-version": "2.1.0",
                       "download-url": "http://127.0.0.1:8080/packages/core-2.1.0.zip"})";

    QTest::newRow("version and address only")
        << QString() << QStringList() << base << "{\"updates\": {" + plainEntry + "}}";
    QTest::newRow("changelog and web page")
        << QString()
        << QStringList{"--changelog", "<b>新</b> fixes", "--open-url", "http://127.0.0.1:8080/news"}
        << base << QByteArray(R"({"updates": {"windows": {
               "latest-version": "2.1.0",
               "download-url": "http://127.0.0.1:8080/packages/core-2.1.0.zip",
               "changelog": "<b>新</b> fixes",
               "open-url": "http://127.0.0.1:8080/news"}}})");
    QTest::newRow("changelog from a file")
        << QString() << QStringList{"--changelog-file", dataDir + "/changelog.html"} << base
        << QByteArray(R"({"updates": {"windows": {
               "latest-version": "2.1.0",
               "download-url": "http://127.0.0.1:8080/packages/core-2.1.0.zip",
               "changelog": "<p>修复了启动问题。</p>\n<p>Faster start.</p>"}}})");
    QTest::newRow("base address with a path and a slash")
        << QString() << QStringList() << "http://127.0.0.1:8080/mirror/tolvar/packages/"
        << QByteArray(R"({"updates": {"windows": {
               "latest-version": "2.1.0",
               "download-url": "http://127.0.0.1:8080/mirror/tolvar/packages/core-2.1.0.zip"}}})");
    // The old entry is signed: without a key, dropping its signature has to be asked for.
    QTest::newRow("keeps the vendor's other members, replaces the old entry whole")
        << dataDir + "/appcast-with-extras.json" << QStringList{"--unsigned"} << base
        << "{\"note\": \"kept by the vendor\", \"updates\": {\"mac\": {\"latest-version\": "
           "\"9.0\", \"download-url\": \"http://127.0.0.1:8080/packages/mac.zip\"}, " +
               plainEntry + "}}";
    QTest::newRow("updates that is not an object")
        << dataDir + "/appcast-updates-not-object.json" << QStringList() << base
        << "{\"updates\": {" + plainEntry + "}}";
}

void TestPublish::appcast()
{
    QFETCH(QString, existing);
    QFETCH(QStringList, options);
    QFETCH(QString, baseUrl);
    QFETCH(QByteArray, expected);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString appcastPath = root.filePath(QStringLiteral("appcasts/core.json"));
    if (!existing.isEmpty()) {
        QVERIFY(QDir().mkpath(root.filePath(QStringLiteral("appcasts"))));
        QVERIFY(QFile::copy(existing, appcastPath));
    }

    const Run run = publish(QStringList{"--root", root.path(), "--key", "core", "--version",
                                        "2.1.0", "--source", module, "--base-url", baseUrl} +
                            options);
    QVERIFY2(run.exitCode == 0, run.err.constData());

    QJsonParseError error;
    const QJsonObject wanted = QJsonDocument::fromJson(expected, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    QCOMPARE(readJson(appcastPath), wanted);

    // The address written is where the package really is below the published folder.
    const QString address = wanted["updates"]["windows"]["download-url"].toString();
    const QString packageName = address.section(QLatin1Char('/'), -1);
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("packages/") + packageName)).isFile());
    QVERIFY(run.out.contains(address.toUtf8()));
    const QStringList everything = FileTree::snapshot(root.path()).keys();
    QCOMPARE(everything, (QStringList{"appcasts", "appcasts/core.json", "packages",
                                      "packages/" + packageName}));
}

void TestPublish::roundTrip_data()
{
    QTest::addColumn<bool>("republish");

    QTest::newRow("into a new published folder") << false;
    QTest::newRow("over the same version, after the source changed") << true;
}

void TestPublish::roundTrip()
{
    QFETCH(bool, republish);

    QTemporaryDir place;
    QVERIFY(place.isValid());
    const QString source = place.filePath(QStringLiteral("source"));
    QVERIFY(FileTree::copy(module, source));
    const QString root = place.filePath(QStringLiteral("deep/published"));
    const QStringList arguments{"--root",    root,       "--key", "winx64",     "--version",
                                "1.2.3-rc1", "--source", source,  "--base-url", base};
    Run run = publish(arguments);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    if (republish) {
        QFile changed(source + QStringLiteral("/readme.txt"));
        QVERIFY(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
        changed.write("second edition\n");
        changed.close();
        QVERIFY(QFile::setPermissions(source + QStringLiteral("/readme.txt"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QFile::remove(source + QStringLiteral("/.settings")));
        run = publish(arguments);
        QVERIFY2(run.exitCode == 0, run.err.constData());
    }

    // The loader unpacks a package into the user module folder with exactly this call.
    const QString assets = place.filePath(QStringLiteral("assets"));
    const QStringList extracted =
        JlCompress::extractDir(root + QStringLiteral("/packages/winx64-1.2.3-rc1.zip"), assets);
    QVERIFY(!extracted.isEmpty());
    QCOMPARE(QDir(assets).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{"winx64"});

    const QString unpacked = assets + QStringLiteral("/winx64");
    const QMap<QString, QString> wanted = FileTree::snapshot(source);
    QCOMPARE(FileTree::snapshot(unpacked).keys(), wanted.keys());
    for (const QString &relative : wanted.keys()) {
        const QFileInfo original(source + QLatin1Char('/') + relative);
        const QFileInfo copy(unpacked + QLatin1Char('/') + relative);
        if (original.isDir())
            continue;
        QCOMPARE(copy.permissions() & unixBits, original.permissions() & unixBits);
        QFile a(original.filePath());
        QFile b(copy.filePath());
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(b.readAll(), a.readAll());
    }
#ifndef Q_OS_WIN
    // Windows goes by the extension, not by a permission bit.
    QVERIFY(QFileInfo(unpacked + QStringLiteral("/bin/start")).isExecutable());
#endif
}

// The appcast's signature is what a loader built with the vendor's public key accepts, and the
// same signature the vendor's standard tools make (Ed25519 signatures are deterministic, so
// the two agree byte for byte exactly when both sign the same text).
void TestPublish::signedPackages()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QStringList arguments{"--root", root.path(), "--key", "jetrt",      "--version",
                                "3.0.1",  "--source",  module,  "--base-url", base};
    const QString vendorKey = PackageSigning::privateKeyPath("vendor");
    Run run = publish(arguments + QStringList{"--signing-key", vendorKey});
    QVERIFY2(run.exitCode == 0, run.err.constData());

    const QString packagePath = root.filePath(QStringLiteral("packages/jetrt-3.0.1.zip"));
    QFile package(packagePath);
    QVERIFY(package.open(QIODevice::ReadOnly));
    const QByteArray bytes = package.readAll();
    // Closed, so that the tool can replace it below: Windows lets no file that is open be
    // replaced.
    package.close();
    const QJsonObject appcast = readJson(root.filePath(QStringLiteral("appcasts/jetrt.json")));
    const QJsonObject entry = appcast["updates"]["windows"].toObject();
    const QString signature = entry["signature"].toString();
    QVERIFY(!signature.isEmpty());
    QVERIFY(run.out.contains(signature.toLatin1()));

    const QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
    QCOMPARE(PackageSignature::verificationFailure(PackageSigning::publicKey("vendor"), "jetrt",
                                                   "3.0.1", digest, signature),
             QString());
    QCOMPARE(signature, PackageSigning::sign("vendor", "jetrt", "3.0.1", bytes));

    // Published again without a key, the module would lose its signature and every loader
    // holding the vendor's key would refuse it: refused, the folder left as it was ...
    const QMap<QString, QString> signedFolder = FileTree::snapshot(root.path());
    run = publish(arguments);
    QVERIFY2(run.exitCode > 0, run.out.constData());
    QVERIFY2(run.err.contains("--unsigned"), run.err.constData());
    QCOMPARE(FileTree::snapshot(root.path()), signedFolder);

    // ... unless dropping it is meant; then no signature of the old package stays behind.
    run = publish(arguments + QStringList{"--unsigned"});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonObject republished = readJson(root.filePath(QStringLiteral("appcasts/jetrt.json")));
    const QJsonObject unsigned_ = republished["updates"]["windows"].toObject();
    QVERIFY(!unsigned_.contains("signature"));
    QCOMPARE(unsigned_["latest-version"].toString(), "3.0.1");
}

// A deliberate step back: the appcast names the older version, and its package is beside the
// newer one.
void TestPublish::olderVersionWhenMeant()
{
    QTemporaryDir place;
    QVERIFY(place.isValid());
    const QString root = place.filePath(QStringLiteral("published"));
    QVERIFY(FileTree::copy(template_, root));
    const Run run = publish({"--root", root, "--key", "core", "--version", "0.9.0", "--source",
                             module, "--base-url", base, "--allow-older"});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    const QJsonObject appcast = readJson(root + QStringLiteral("/appcasts/core.json"));
    QCOMPARE(appcast["updates"]["windows"]["latest-version"].toString(), QString("0.9.0"));
    QVERIFY(QFileInfo(root + QStringLiteral("/packages/core-0.9.0.zip")).isFile());
    QVERIFY(QFileInfo(root + QStringLiteral("/packages/core-1.0.0.zip")).isFile());
}

void TestPublish::keyGeneration()
{
    QTemporaryDir place;
    QVERIFY(place.isValid());
    const QString privateKey = place.filePath(QStringLiteral("vendor.pem"));
    const QString publicKeyFile = place.filePath(QStringLiteral("keys/vendor.pub"));
    QVERIFY(QDir().mkpath(place.filePath(QStringLiteral("keys"))));

    const Run made = publish({"--generate-key", privateKey, "--public-key-out", publicKeyFile});
    QVERIFY2(made.exitCode == 0, made.err.constData());

    // Only the public key is printed; the same text lands in the file the build reads.
    const std::optional<QByteArray> publicKey =
        PackageSignature::decodeBase64(made.out.trimmed(), PackageSignature::PUBLIC_KEY_SIZE);
    QVERIFY2(publicKey.has_value(), made.out.constData());
    QCOMPARE(made.out, made.out.trimmed() + '\n');
    QVERIFY(made.err.isEmpty());
    QFile written(publicKeyFile);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), made.out);

    QFile keyFile(privateKey);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray keyBytes = keyFile.readAll();
    keyFile.close();
    QVERIFY(keyBytes.startsWith("-----BEGIN PRIVATE KEY-----\n"));

    // OpenSSL reads the file as the Ed25519 key whose public half was printed.
    QCOMPARE(PackageSigning::publicKeyOfFile(privateKey), made.out.trimmed());

    // A key that loaders may already trust is never replaced.
    const Run again = publish({"--generate-key", privateKey});
    QVERIFY(again.exitCode > 0);
    QVERIFY2(QString::fromUtf8(again.err).contains("exists already"), again.err.constData());
    QVERIFY(again.out.isEmpty());
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    QCOMPARE(keyFile.readAll(), keyBytes);
    keyFile.close();

    // The new key signs what the printed public key verifies.
    const QString root = place.filePath(QStringLiteral("published"));
    const Run published = publish({"--root", root, "--key", "ui", "--version", "1.0", "--source",
                                   module, "--base-url", base, "--signing-key", privateKey});
    QVERIFY2(published.exitCode == 0, published.err.constData());
    QFile package(root + QStringLiteral("/packages/ui-1.0.zip"));
    QVERIFY(package.open(QIODevice::ReadOnly));
    const QJsonObject uiAppcast = readJson(root + QStringLiteral("/appcasts/ui.json"));
    const QString signature = uiAppcast["updates"]["windows"]["signature"].toString();
    QCOMPARE(PackageSignature::verificationFailure(
                 made.out.trimmed(), "ui", "1.0",
                 QCryptographicHash::hash(package.readAll(), QCryptographicHash::Sha256),
                 signature),
             QString());
}

// Nobody but its owner may read a new private key, from the moment it exists.
void TestPublish::privateKeyOwnerOnly()
{
#ifdef Q_OS_WIN
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
        QSKIP("Wine keeps no access list of a file: it reads back as open to everyone");
#endif
    QTemporaryDir place;
    QVERIFY(place.isValid());
    const QString privateKey = place.filePath(QStringLiteral("vendor.pem"));
    const Run made = publish({"--generate-key", privateKey});
    QVERIFY2(made.exitCode == 0, made.err.constData());
#ifdef Q_OS_WIN
    // The key's protection is its access list there, which Qt reads only when asked to.
    ++qt_ntfs_permission_lookup;
#endif
    const QFile::Permissions permissions = QFileInfo(privateKey).permissions();
#ifdef Q_OS_WIN
    --qt_ntfs_permission_lookup;
#endif
    QCOMPARE(permissions & unixBits, QFile::ReadOwner | QFile::WriteOwner);
}

QTEST_GUILESS_MAIN(TestPublish)
#include "tst_publish.moc"
