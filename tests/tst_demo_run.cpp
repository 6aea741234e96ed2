// Runs the README's first command on this build, headless, the way CI or a person without a
// display would: the real service on a free port, the real loader, the sample launcher. The
// rows run in order on one user folder, as starts in a row would: a first start on a clean
// machine, a start with nothing new, one after a newer module was published, one on a port
// another program holds, one after a module's folder was deleted, and one where a missing
// module's package was changed on the server after it was signed. Every run gets a port of its
// own, so each finds the published copy naming the port of the run before.
#include "sanitizerenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

class TestDemoRun : public QObject
{
    Q_OBJECT
private slots:
    void run_data();
    void run();
    void pictures();
};

namespace {

const QStringList MODULE_KEYS{"loader", "winx64", "jetrt", "core", "fonts",
                              "sound",  "copys",  "ui",    "svg"};

QString buildDir()
{
    return QStringLiteral(TOLVAR_BUILD_DIR);
}

QString userDataPath()
{
    return buildDir() + QStringLiteral("/demo/home/Documents/Tolvar");
}

// Puts a dbus-launch first on the programs' path that only notes that it was called, and
// returns where it notes it. Without a session bus, the bus library starts one through
// dbus-launch, forking from a thread of the running program, and such a child can hang the
// program (see scripts/run); the demo must not have its programs ask for one.
QString placeBusTripwire(QProcessEnvironment &env, const QTemporaryDir &folder)
{
    const QString called = folder.filePath(QStringLiteral("dbus-launch-called"));
    QFile tripwire(folder.filePath(QStringLiteral("dbus-launch")));
    if (!tripwire.open(QIODevice::WriteOnly) ||
        tripwire.write("#!/bin/sh\necho \"$*\" >>'" + QFile::encodeName(called) + "'\nexit 1\n") <
            0 ||
        !tripwire.setPermissions(tripwire.permissions() | QFileDevice::ExeOwner))
        return QString();
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    env.insert(QStringLiteral("PATH"),
               folder.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    return called;
}

// The last lines of a text, which is what a failure report needs of a long one.
QString lastLines(const QString &text, int count)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    return lines.mid(qMax(0, lines.size() - count)).join(QLatin1Char('\n'));
}

// What a run that does not end was doing, short enough to be read in the failure: what of the
// demo still runs and, when gdb is at hand, where its loader and service wait; then the end of
// the script's output and of the loader's log. The script is stopped as Ctrl+C would stop it.
QString stuckRunReport(QProcess &demo)
{
    QString report;
    const QStringList traced{
        QFileInfo(buildDir() + QStringLiteral("/service/tolvar-demo-loader")).canonicalFilePath(),
        QFileInfo(buildDir() + QStringLiteral("/service/tolvar-service")).canonicalFilePath()};
    const bool haveGdb = !QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty();
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : processes) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (pid.toInt() <= 0 || !commandLine.open(QIODevice::ReadOnly))
            continue;
        const QString command = QString::fromUtf8(commandLine.readAll()).replace(QChar(0), ' ');
        if (!command.contains(buildDir() + QLatin1Char('/')) &&
            !command.contains(QStringLiteral("xdotool")) &&
            !command.contains(QStringLiteral("Xvfb")))
            continue;
        report += QStringLiteral("== pid %1: %2\n").arg(pid, command.left(160));
        const QString program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
        if (!haveGdb || !traced.contains(program))
            continue;
        QProcess gdb;
        gdb.start(QStringLiteral("gdb"),
                  {QStringLiteral("-batch"), QStringLiteral("-p"), pid, QStringLiteral("-ex"),
                   QStringLiteral("info threads"), QStringLiteral("-ex"),
                   QStringLiteral("thread 1"), QStringLiteral("-ex"), QStringLiteral("bt 16")});
        gdb.waitForFinished(30000);
        const QStringList gdbLines = QString::fromUtf8(gdb.readAllStandardOutput()).split('\n');
        for (const QString &line : gdbLines)
            if (line.startsWith(QLatin1Char('#')) || line.contains(QStringLiteral("Thread ")))
                report += line.left(200) + QLatin1Char('\n');
    }
    demo.terminate();
    demo.waitForFinished(15000);
    report += QStringLiteral("== the demo's output, its end\n") +
              lastLines(QString::fromUtf8(demo.readAll()), 8);
    QFile log(buildDir() + QStringLiteral("/demo/loader.log"));
    if (log.open(QIODevice::ReadOnly))
        report += QStringLiteral("\n== the loader's log, its end\n") +
                  lastLines(QString::fromUtf8(log.readAll()), 16);
    return report;
}

} // namespace

void TestDemoRun::run_data()
{
    QTest::addColumn<QStringList>("options");
    // key=version of each module the run must download and install; the rest fetch nothing.
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<bool>("answersPrompt");
    // A module whose folder is removed and whose published package is changed before the run:
    // the demo loader must refuse it and keep its version.
    QTest::addColumn<QString>("refused");
    // A module whose folder is removed before the run, together with the demo's published copy
    // (which the demo then makes afresh from the samples): it must be fetched again, at the
    // version the user folder records.
    QTest::addColumn<QString>("removed");
    // Whether another program holds the port the demo is asked to use.
    QTest::addColumn<bool>("portTaken");

    const QString sample = QStringLiteral(TOLVAR_SAMPLE_VERSION);
    QStringList firstStart;
    // The loader's own sample is its current version, and the runtime's install records its
    // version for the core module too, so neither is fetched on a first start.
    for (const QString &key : MODULE_KEYS)
        if (key != QLatin1String("loader") && key != QLatin1String("core"))
            firstStart << key + QLatin1Char('=') + sample;

    QTest::newRow("first start") << QStringList{"--fresh"} << firstStart << false << ""
                                 << "" << false;
    QTest::newRow("again, nothing new") << QStringList{} << QStringList{} << false << ""
                                        << "" << false;
    // The demo raises the last number of the published version by one.
    QStringList parts = sample.split(QLatin1Char('.'));
    parts.last() = QString::number(parts.last().toInt() + 1);
    QTest::newRow("newer fonts published")
        << QStringList{"--newer", "fonts"} << QStringList{"fonts=" + parts.join('.')} << true << ""
        << "" << false;
    QTest::newRow("port taken") << QStringList{} << QStringList{} << false << ""
                                << "" << true;
    QTest::newRow("a module folder deleted, the published copy made afresh")
        << QStringList{} << QStringList{"fonts=" + parts.join('.')} << false << ""
        << "fonts" << false;
    QTest::newRow("a changed package") << QStringList{} << QStringList{} << false << "svg"
                                       << "" << false;
}

void TestDemoRun::run()
{
    QFETCH(QStringList, options);
    QFETCH(QStringList, installed);
    QFETCH(bool, answersPrompt);
    QFETCH(QString, refused);
    QFETCH(QString, removed);
    QFETCH(bool, portTaken);

    if (answersPrompt && (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
                          QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()))
        QSKIP("answering the update prompt needs Xvfb and xdotool");

    QString ledgerBefore;
    if (!refused.isEmpty()) {
        QFile ledger(userDataPath() + QStringLiteral("/assets/ver.z"));
        QVERIFY(ledger.open(QIODevice::ReadOnly));
        ledgerBefore = QString::fromUtf8(ledger.readAll());
        QVERIFY(QDir(userDataPath() + QStringLiteral("/assets/") + refused).removeRecursively());
        QFile package(buildDir() + QStringLiteral("/demo/published/packages/") + refused +
                      QLatin1Char('-') + QStringLiteral(TOLVAR_SAMPLE_VERSION) +
                      QStringLiteral(".zip"));
        QVERIFY(package.open(QIODevice::ReadWrite));
        QByteArray bytes = package.readAll();
        QVERIFY(!bytes.isEmpty());
        bytes[bytes.size() / 2] = char(bytes.at(bytes.size() / 2) ^ 0x01);
        QVERIFY(package.seek(0));
        QCOMPARE(package.write(bytes), bytes.size());
    }

    if (!removed.isEmpty()) {
        QVERIFY(QDir(userDataPath() + QStringLiteral("/assets/") + removed).removeRecursively());
        QVERIFY(QDir(buildDir() + QStringLiteral("/demo/published")).removeRecursively());
    }
    // Port 0 lets the demo's service take any free port; a held port must make it do the same.
    QTcpServer holder;
    if (portTaken)
        QVERIFY(holder.listen(QHostAddress::LocalHost));
    const QString port = portTaken ? QString::number(holder.serverPort()) : QStringLiteral("0");

    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The script picks the platform itself: a virtual X display here.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    allowXkbNames(env);
    QTemporaryDir tools;
    const QString busAsked = placeBusTripwire(env, tools);
    QVERIFY(!busAsked.isEmpty());
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(QStringLiteral("bash"),
               QStringList{QStringLiteral(TOLVAR_SOURCE_DIR "/scripts/run"),
                           QStringLiteral("--build-dir"), buildDir(), QStringLiteral("--no-build"),
                           QStringLiteral("--headless"), QStringLiteral("--port"), port} +
                   options);
    // Well inside the test's own time-out, so that a run that hangs is reported with where.
    if (!demo.waitForFinished(200000))
        QFAIL(qPrintable(QStringLiteral("the demo did not end:\n") + stuckRunReport(demo)));
    const QString output = QString::fromUtf8(demo.readAll());
    const QStringList lines = output.split(QLatin1Char('\n'));
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, qPrintable(output));
    QVERIFY2(!QFile::exists(busAsked), "the loader had a session bus started for it");
    QCOMPARE(output.contains(QStringLiteral("Port %1 is taken").arg(port)), portTaken);
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("^Update service: listening on http://127\\.0\\.0\\.1:"
                                          "(\\d+)/"),
                           QRegularExpression::MultilineOption)
            .match(output);
    QVERIFY2(listening.hasMatch(), qPrintable(output));
    QVERIFY(listening.captured(1) != port);
    // Whatever port the copy was published for, its download addresses name this one now.
    const QDir appcasts(buildDir() + QStringLiteral("/demo/published/appcasts"));
    const QStringList appcastNames = appcasts.entryList({QStringLiteral("*.json")}, QDir::Files);
    QCOMPARE(appcastNames.size(), MODULE_KEYS.size());
    for (const QString &name : appcastNames) {
        QFile appcast(appcasts.filePath(name));
        QVERIFY(appcast.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(appcast.readAll());
        QVERIFY2(text.contains(
                     QStringLiteral("\"http://127.0.0.1:%1/packages/").arg(listening.captured(1))),
                 qPrintable(name + QLatin1Char(' ') + text));
    }

    // The launched command line: the sample launcher inside the installed platform module,
    // the runtime options, and the context argument naming the user data folder.
    const int header = lines.indexOf(
        QStringLiteral("== Launched command line (program, then one argument per line) =="));
    QVERIFY2(header >= 0, qPrintable(output));
    QVERIFY2(lines.size() > header + 9, qPrintable(output));
    QCOMPARE(lines.at(header + 1),
             QStringLiteral("  ") + userDataPath() + QStringLiteral("/assets/winx64/bin/tolvar"));
    QCOMPARE(lines.at(header + 2), QStringLiteral("  -Xmx4g"));
    QCOMPARE(lines.at(header + 7), QStringLiteral("  com.brelvank.swttolvar.Tolvar"));
    QVERIFY2(lines.at(header + 8)
                     .contains(QStringLiteral("<p>") + userDataPath() + QStringLiteral("<p>")) &&
                 lines.at(header + 8).endsWith(QStringLiteral("<p>winx64")),
             qPrintable(lines.at(header + 8)));

    // One outcome per module, in the order the loader asked about them; a refused package is
    // named by its address, then the reason, with no quote left open.
    QStringList reported;
    for (const QString &line : lines) {
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^  (\\w+) +(downloaded and installed (\\S+)|"
                                              "downloaded the delta from \\S+ and installed "
                                              "(\\S+): \\d+ bytes instead of the full "
                                              "package's \\d+ \\(\\d+ bytes saved\\)|nothing "
                                              "fetched: \\S+ is the latest|downloaded but "
                                              "refused: [^\\s\"]+\\.zip: the signature "
                                              "does not hold[^\"]*(\"[^\"]*\"[^\"]*)*)$"))
                .match(line);
        if (!m.hasMatch())
            continue;
        reported << m.captured(1);
        QCOMPARE(m.captured(2).startsWith(QStringLiteral("downloaded but refused")),
                 m.captured(1) == refused);
        if (m.captured(1) == refused)
            continue;
        const QString expected =
            installed.filter(QRegularExpression(QLatin1Char('^') + m.captured(1) + '=')).value(0);
        if (expected.isEmpty())
            QVERIFY2(m.captured(2).startsWith(QStringLiteral("nothing fetched:")),
                     qPrintable(line));
        else
            QCOMPARE(m.captured(1) + QLatin1Char('=') + m.captured(3) + m.captured(4), expected);
        // A module updated after a prompt had a whole folder of the version the delta starts
        // from; one fetched because its folder was missing gets the full package.
        QCOMPARE(!m.captured(4).isEmpty(), answersPrompt && !expected.isEmpty());
    }
    QCOMPARE(reported, MODULE_KEYS);

    QFile ledger(userDataPath() + QStringLiteral("/assets/ver.z"));
    QVERIFY(ledger.open(QIODevice::ReadOnly));
    const QString ledgerText = QString::fromUtf8(ledger.readAll());
    for (const QString &entry : installed)
        QVERIFY2(ledgerText.contains(QString(entry).replace('=', ',') + '\n'),
                 qPrintable(ledgerText));
    QCOMPARE(output.contains(QStringLiteral("An update prompt appeared; answered Yes")),
             answersPrompt);
    // Only a run that fetched something and left nothing over is followed by one with nothing
    // new to fetch.
    QCOMPARE(output.contains(QStringLiteral("Run again to see a start with nothing new to fetch")),
             !installed.isEmpty() && refused.isEmpty());

    // Every address the demo prints names the port its service listens on; the one it was
    // asked for appears only in the word that it was taken.
    const QString inUse = QStringLiteral("http://127.0.0.1:%1/").arg(listening.captured(1));
    int downloadLines = 0;
    for (const QString &line : lines) {
        if (line.contains(QStringLiteral("http://127.0.0.1:")))
            QVERIFY2(line.contains(inUse), qPrintable(line));
        if (line.startsWith(QStringLiteral("  download ") + inUse + QStringLiteral("packages/")))
            ++downloadLines;
    }
    QVERIFY2(downloadLines >= MODULE_KEYS.size(), qPrintable(output));
    // The demo's public key is printed with what it is, never bare.
    QFile publicKey(buildDir() + QStringLiteral("/demo-key/vendor.pub"));
    QVERIFY(publicKey.open(QIODevice::ReadOnly));
    const QString key = QString::fromUtf8(publicKey.readAll()).trimmed();
    QVERIFY(!key.isEmpty());
    QCOMPARE(lines.filter(key).size(), 1);
    QVERIFY2(lines.filter(key).first().startsWith(
                 QStringLiteral("The demo's package signing key (public half")),
             qPrintable(output));
    if (!refused.isEmpty()) {
        // Nothing of the refused package was unpacked, and every version stayed.
        QVERIFY(!QFileInfo::exists(userDataPath() + QStringLiteral("/assets/") + refused));
        QCOMPARE(ledgerText, ledgerBefore);
    }
}

// `scripts/run --pictures` on a build folder that holds only the window renderer, as the
// demo's build does: every window drawn twice, the second time with Qt's buttons in Chinese.
void TestDemoRun::pictures()
{
    QTemporaryDir build;
    QVERIFY(build.isValid());
    QVERIFY(QDir().mkpath(build.filePath(QStringLiteral("pictures"))));
    QVERIFY(QFile::link(buildDir() + QStringLiteral("/pictures/render_windows"),
                        build.filePath(QStringLiteral("pictures/render_windows"))));

    QProcess demo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    allowXkbNames(env);
    QTemporaryDir tools;
    const QString busAsked = placeBusTripwire(env, tools);
    QVERIFY(!busAsked.isEmpty());
    demo.setProcessEnvironment(env);
    demo.setProcessChannelMode(QProcess::MergedChannels);
    demo.start(QStringLiteral("bash"),
               {QStringLiteral(TOLVAR_SOURCE_DIR "/scripts/run"), QStringLiteral("--pictures"),
                QStringLiteral("--build-dir"), build.path(), QStringLiteral("--no-build")});
    QVERIFY(demo.waitForFinished(300000));
    const QString output = QString::fromUtf8(demo.readAll());
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, qPrintable(output));
    QVERIFY2(!QFile::exists(busAsked), "the window renderer had a session bus started for it");

    const QString windows = build.filePath(QStringLiteral("windows"));
    QVERIFY2(output.contains(windows + QLatin1Char('/')), qPrintable(output));
    const QStringList expected{"credentials-dialog.png",     "download-window.png",
                               "launcher-window.png",        "no-update-notice.png",
                               "start-failure-question.png", "update-prompt.png"};
    for (const QString &folder : {windows, windows + QStringLiteral("/zh_CN")}) {
        QCOMPARE(QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files), expected);
        for (const QString &name : expected)
            QVERIFY2(!QImage(folder + QLatin1Char('/') + name).isNull(), qPrintable(name));
    }
    // Nothing was left in the build folder but the pictures and the renderer's log.
    QCOMPARE(QDir(build.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             (QStringList{"pictures", "windows", "windows.log"}));
}

QTEST_GUILESS_MAIN(TestDemoRun)
#include "tst_demo_run.moc"
