// The sample modules the build publishes for trying the loader: each package unpacks to its
// module's folder only, and the platform module's stand-in launcher reports the command line
// it was given, argument for argument, which is how the hand-over to the application shows.
// Each package is signed with the demo's own key pair, as a loader built with its public key
// requires.
#include "packagesignature.h"
#include "patience.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <quazip/JlCompress.h>

namespace {

const QString published = QStringLiteral(TOLVAR_SAMPLES_DIR "/published");

// The platform module's launcher this system starts: the script on Linux, the program beside it
// on Windows (which starts no script and goes by the extension, not a permission bit).
#ifdef Q_OS_WIN
const QString launcherName = QStringLiteral("tolvar.exe");
#else
const QString launcherName = QStringLiteral("tolvar");
#endif

// The loader has a version setting of its own; every other key shares the common one.
QString sampleVersion(const QString &key)
{
    return QString::fromUtf8(key == QLatin1String("loader") ? TOLVAR_SAMPLE_LOADER_VERSION
                                                            : TOLVAR_SAMPLE_VERSION);
}

// A value of the module's appcast for the loader's platform.
QString appcastValue(const QString &key, const QString &name)
{
    QFile file(published + QStringLiteral("/appcasts/") + key + QStringLiteral(".json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A level missing from the JSON yields an undefined value, and toString() makes that an empty
    // string, so a broken appcast reads like one that cannot be opened.
    return QJsonDocument::fromJson(file.readAll())
        .object()
        .value(QStringLiteral("updates"))[QStringLiteral("windows")][name]
        .toString();
}

// The package file that the module's appcast names.
QString packageOf(const QString &key)
{
    const QString address = appcastValue(key, QStringLiteral("download-url"));
    // Only the text after the last slash counts: an address ending in "/packages/core-1.0.zip"
    // gives "core-1.0.zip" in the published folder, and no server is asked.
    return published + QStringLiteral("/packages/") + address.section(QLatin1Char('/'), -1);
}

QByteArray demoPublicKey()
{
    QFile file(QStringLiteral(TOLVAR_DEMO_PUBLIC_KEY_FILE));
    // The key is trimmed so that a line end after it in the file does not become part of it.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

QStringList filesBelow(const QString &root)
{
    QStringList files;
    // Hidden files are listed too, so a stray dot file in a package fails the comparison. Folders
    // are not listed.
    QDirIterator walk(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (walk.hasNext())
        files << QDir(root).relativeFilePath(walk.next());
    // The iterator promises no order, so the list is sorted, and the expected lists in
    // contents_data() must be written in sorted order.
    files.sort();
    return files;
}

} // namespace

class TestSamples : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void contents_data();
    void contents();
    void launcher_data();
    void launcher();

private:
    QTemporaryDir assets; // the sample platform module unpacked, as the loader would
};

void TestSamples::initTestCase()
{
    QVERIFY(assets.isValid());
    // extractDir() returns the files it wrote, and an empty list means failure. When this function
    // fails, Qt Test runs none of the test functions.
    QVERIFY(!JlCompress::extractDir(packageOf(QStringLiteral("winx64")), assets.path()).isEmpty());
}

void TestSamples::contents_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QStringList>("files");

    for (const char *key : {"loader", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"})
        QTest::newRow(key) << key
                           << QStringList{QString::fromLatin1(key) + "/about.txt",
                                          QString::fromLatin1(key) + "/lib/sample-data.txt"};
    // The Windows launcher is there whenever this build could make it.
    QStringList platformFiles{"winx64/about.txt", "winx64/bin/tolvar", "winx64/ic_launcher.png",
                              "winx64/lib/sample-data.txt"};
    if (TOLVAR_SAMPLE_WINDOWS_LAUNCHER)
        platformFiles.insert(2, "winx64/bin/tolvar.exe");
    QTest::newRow("winx64") << "winx64" << platformFiles;
}

void TestSamples::contents()
{
    QFETCH(QString, key);
    QFETCH(QStringList, files);

    const QString package = packageOf(key);
    QCOMPARE(QFileInfo(package).fileName(),
             key + QLatin1Char('-') + sampleVersion(key) + QStringLiteral(".zip"));
    QTemporaryDir target;
    QVERIFY(target.isValid());
    QVERIFY(!JlCompress::extractDir(package, target.path()).isEmpty());
    QCOMPARE(filesBelow(target.path()), files);

    QFile packageFile(package);
    QVERIFY(packageFile.open(QIODevice::ReadOnly));
    QCOMPARE(PackageSignature::verificationFailure(
                 demoPublicKey(), key, appcastValue(key, QStringLiteral("latest-version")),
                 QCryptographicHash::hash(packageFile.readAll(), QCryptographicHash::Sha256),
                 appcastValue(key, QStringLiteral("signature"))),
             QString());

    QFile about(target.filePath(key + QStringLiteral("/about.txt")));
    QVERIFY(about.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(about.readAll());
    QVERIFY2(text.contains(QLatin1Char('"') + key + QLatin1Char('"')), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("version ") + sampleVersion(key)), qPrintable(text));

    if (key == QLatin1String("winx64")) {
        QVERIFY(QFileInfo(target.filePath(QStringLiteral("winx64/bin/") + launcherName))
                    .isExecutable());
        const QImage icon(target.filePath(QStringLiteral("winx64/ic_launcher.png")));
        QCOMPARE(icon.size(), QSize(90, 90));
    }
}

void TestSamples::launcher_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("logged");

    const QString modules = QStringLiteral("/home/u/Documents/Tolvar/assets");
    // The last argument holds "<p>" separators and a space, and has to arrive as one piece.
    QTest::newRow("the loader's command line")
        << QStringList{"-Xmx4g",
                       "-javaagent:" + modules + "/jetrt/libSJTS15008144.dll",
                       "-Dfile.encoding=UTF-8",
                       "-classpath",
                       modules + "/jetrt/libXAWT15008144.dll;" + modules +
                           "/jetrt/libXCLD15008144.dll",
                       "com.brelvank.swttolvar.Tolvar",
                       "/opt/tolvar<p>/home/u/Documents/Tolvar<p>a b <p>winx64"}
        << true;
    QTest::newRow("no arguments") << QStringList() << true;
    // No argument in these rows may contain a line break, because launcher() splits the output
    // into lines to tell the arguments apart.
    QTest::newRow("arguments a shell could mangle")
        << QStringList{"-n", "", "two  spaces", "$HOME", "`id`", "\\t", "%2", "*", "中文"} << true;
    QTest::newRow("no log asked for") << QStringList{"-Xmx4g", "x y"} << false;
}

void TestSamples::launcher()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, logged);

    const QString program = assets.filePath(QStringLiteral("winx64/bin/") + launcherName);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString log = scratch.filePath(QStringLiteral("launch.log"));
    QFile earlier(log);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("an earlier start\n");
    earlier.close();

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("TOLVAR_LAUNCH_LOG"));
    if (logged)
        environment.insert(QStringLiteral("TOLVAR_LAUNCH_LOG"), log);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    QVERIFY(process.waitForFinished(PATIENCE_MS));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    // The program as the command line names it: Windows' process start writes it with
    // backslashes.
    const QStringList commandLine = QStringList{QDir::toNativeSeparators(program)} + arguments;
    QStringList printed = QString::fromUtf8(process.readAllStandardOutput()).split('\n');
    QCOMPARE(printed.takeLast(), QString()); // every line ends
    QVERIFY(printed.takeFirst().startsWith(QStringLiteral("tolvar sample launcher:")));
    QCOMPARE(printed, commandLine);

    QVERIFY(earlier.open(QIODevice::ReadOnly));
    const QString appended = QString::fromUtf8(earlier.readAll());
    QCOMPARE(appended, QStringLiteral("an earlier start\n") +
                           (logged ? commandLine.join('\n') + QLatin1Char('\n') : QString()));
}

QTEST_GUILESS_MAIN(TestSamples)
#include "tst_samples.moc"
