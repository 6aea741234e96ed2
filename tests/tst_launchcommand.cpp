#include "launchcommand.h"
#include "platform.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

#ifndef Q_OS_WIN
// A stand-in for the native launcher: writes, once complete, its process id, its session id,
// its ignored and blocked signal masks, its working folder and then each argument in brackets,
// one per line, into the file named by its first argument.
// The masks are read by the shell itself before it starts any command: while the shell waits
// for a command it has started, it blocks its signals, and a command reading the shell's
// status then would see that mask instead of the one the program was started with.
const char REPORTING_PROGRAM[] = R"(#!/bin/sh
out=$1
shift
while read -r key value; do
    case $key in
    SigIgn:) ignored=$value ;;
    SigBlk:) blocked=$value ;;
    esac
done </proc/$$/status
{
    echo "$$"
    cut -d' ' -f6 /proc/$$/stat
    echo "$ignored"
    echo "$blocked"
    pwd
    for argument in "$@"; do printf '[%s]\n' "$argument"; done
} >"$out.part" && mv "$out.part" "$out"
)";

// The lines the program wrote, once it has written them.
QStringList reportOf(const QString &path)
{
    QFile file(path);
    if (!QTest::qWaitFor([&] { return file.exists(); }, 20000) || !file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}
#endif

} // namespace

class LaunchCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void fullCommandLine();
    void contextArgument_data();
    void contextArgument();
    void programPath_data();
    void programPath();
    void startedProgram_data();
    void startedProgram();
    void missingProgramIsNotStarted();
    void windowsCommandLineQuoting_data();
    void windowsCommandLineQuoting();

private:
    // One folder for the whole run, shared by all tests and rows, so whatever a row leaves here is
    // still present for the next.
    QTemporaryDir temp;
};

void LaunchCommandTest::fullCommandLine()
{
    const QString m = QStringLiteral("C:/Users/李/Documents/Tolvar/assets");
    const LaunchCommand command = buildLaunchCommand(
        QStringLiteral("C:/Program Files/Tolvar"), QStringLiteral("C:/Users/李/Documents/Tolvar"),
        m, QStringLiteral("winx64"), QStringLiteral("-open a.tlv "));

    QCOMPARE(command.program, m + QStringLiteral("/winx64/bin/tolvar"));
    // The whole list is compared, so order counts as well as content: Java takes what follows the
    // main class as the application's own arguments, and the class path is searched from left to
    // right. The entries are joined with ';' on whatever system the test runs.
    const QStringList expected{
        QStringLiteral("-Xmx4g"),
        QStringLiteral("-javaagent:") + m + QStringLiteral("/jetrt/libSJTS15008144.dll"),
        QStringLiteral("-Dfile.encoding=UTF-8"),
        QStringLiteral("-classpath"),
        m + "/jetrt/libXAWT15008144.dll;" + m + "/jetrt/libXCLD15008144.dll;" + m +
            "/jetrt/libXCP215008144.dll;" + m + "/jetrt/libXCP315008144.dll;" + m +
            "/jetrt/libXCRB15008144.dll;" + m + "/jetrt/libXDNS15008144.dll;" + m +
            "/jetrt/libXEND15008144.dll;" + m + "/jetrt/libXFXB15008144.dll;" + m +
            "/jetrt/libXFXW15008144.dll;" + m + "/jetrt/libXJFX15008144.dll;" + m +
            "/jetrt/libXJXB15008144.dll;" + m + "/jetrt/libXKRN15008144.dll;" + m +
            "/jetrt/libXL5515008144.dll;" + m + "/jetrt/libXL5615008144.dll;" + m +
            "/jetrt/libXLCH15008144.dll;" + m + "/jetrt/libXLDB15008144.dll;" + m +
            "/jetrt/libXLEC15008144.dll;" + m + "/jetrt/libXJCE15008144.dll",
        QStringLiteral("com.brelvank.swttolvar.Tolvar"),
        QStringLiteral("C:/Program Files/Tolvar<p>C:/Users/李/Documents/Tolvar<p>-open a.tlv "
                       "<p>winx64"),
    };
    QCOMPARE(command.arguments, expected);
}

// The context is four fields joined by "<p>": program folder, data folder, passed-through
// arguments, module key. The loader's own path is dropped and each remaining argument is followed
// by a space, so "-open", "a.tlv" becomes "-open a.tlv ". With no arguments the third field stays,
// empty, and the key keeps its place.
void LaunchCommandTest::contextArgument_data()
{
    QTest::addColumn<QString>("appDirPath");
    QTest::addColumn<QStringList>("loaderArguments"); // as QCoreApplication::arguments()
    QTest::addColumn<QString>("passedThrough");
    QTest::addColumn<QString>("context");

    const QString app = QStringLiteral("/opt/tolvar");
    const QString loader = QStringLiteral("/opt/tolvar/tolvar-loader");
    QTest::newRow("no arguments") << app << QStringList{loader} << ""
                                  << "/opt/tolvar<p>/home/u/Tolvar<p><p>winx64";
    QTest::newRow("two arguments") << app << QStringList{loader, "-open", "a.tlv"} << "-open a.tlv "
                                   << "/opt/tolvar<p>/home/u/Tolvar<p>-open a.tlv <p>winx64";
    // Guards against filling a template by chained QString::arg() calls, which also replace
    // markers inside text inserted earlier: the key would land in the argument as "50winx64off"
    // and leave the last field unfilled.
    QTest::newRow("argument holding %2") << app << QStringList{loader, "50%2off"} << "50%2off "
                                         << "/opt/tolvar<p>/home/u/Tolvar<p>50%2off <p>winx64";
    QTest::newRow("argument holding a space")
        << app << QStringList{loader, "my file.tlv"} << "my file.tlv "
        << "/opt/tolvar<p>/home/u/Tolvar<p>my file.tlv <p>winx64";
    QTest::newRow("folder holding %3") << "/opt/100%3" << QStringList{loader, "x"} << "x "
                                       << "/opt/100%3<p>/home/u/Tolvar<p>x <p>winx64";
}

void LaunchCommandTest::contextArgument()
{
    QFETCH(QString, appDirPath);
    QFETCH(QStringList, loaderArguments);
    QFETCH(QString, passedThrough);
    QFETCH(QString, context);

    QCOMPARE(passedThroughArguments(loaderArguments), passedThrough);
    const LaunchCommand command = buildLaunchCommand(
        appDirPath, QStringLiteral("/home/u/Tolvar"), QStringLiteral("/home/u/Tolvar/assets"),
        QStringLiteral("winx64"), passedThroughArguments(loaderArguments));
    // Seven even when the passed-through text holds spaces: the context travels as a single
    // argument.
    QCOMPARE(command.arguments.size(), 7);
    QCOMPARE(command.arguments.last(), context);
}

void LaunchCommandTest::programPath_data()
{
    QTest::addColumn<QString>("userModulePath");
    QTest::addColumn<QString>("program");

    QTest::newRow("plain") << "/home/u/Tolvar/assets"
                           << "/home/u/Tolvar/assets/winx64/bin/tolvar";
    QTest::newRow("folder holding %2") << "/home/50%2/Tolvar/assets"
                                       << "/home/50%2/Tolvar/assets/winx64/bin/tolvar";
    QTest::newRow("spaces and Chinese")
        << "C:/Users/李 四/Documents/Tolvar/assets"
        << "C:/Users/李 四/Documents/Tolvar/assets/winx64/bin/tolvar";
}

void LaunchCommandTest::programPath()
{
    QFETCH(QString, userModulePath);
    QFETCH(QString, program);
    const LaunchCommand command = buildLaunchCommand(QStringLiteral("/a"), QStringLiteral("/d"),
                                                     userModulePath, QStringLiteral("winx64"), {});
    QCOMPARE(command.program, program);
    QVERIFY(command.arguments.at(1).startsWith(QStringLiteral("-javaagent:") + userModulePath +
                                               QStringLiteral("/jetrt/")));
}

void LaunchCommandTest::startedProgram_data()
{
    QTest::addColumn<QStringList>("arguments");

    QTest::newRow("the application's own line")
        << buildLaunchCommand("/opt/tolvar", "/home/u/Tolvar", "/home/u/Tolvar/assets", "winx64",
                              "-open a.tlv ")
               .arguments;
    // Each of these would change if a shell stood between the loader and the program: $HOME and *
    // would expand, ; and | would split the line, the quotes would vanish.
    QTest::newRow("spaces, quotes and shell characters")
        << QStringList{"my file.tlv", "\"quoted\"", "it's", "$HOME", "a;b|c", "*"};
    QTest::newRow("Chinese and percent signs") << QStringList{"文档/拓瓦", "50%2off", "%1"};
    QTest::newRow("empty arguments keep their place") << QStringList{"", "x", ""};
}

void LaunchCommandTest::startedProgram()
{
#ifdef Q_OS_WIN
    QSKIP("A POSIX shell script reporting its session, signal mask and dispositions");
#else
    QFETCH(QStringList, arguments);

    QVERIFY(temp.isValid());
    const QString program = temp.filePath("launcher.sh");
    QFile script(program);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(REPORTING_PROGRAM);
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QString report = temp.filePath(QString("report-%1").arg(QTest::currentDataTag()));

    // As in the loader, where the network layer ignores SIGPIPE; a blocked signal too, which a
    // started application must not inherit either.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t before;
    QCOMPARE(pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    qint64 pid = -1;
    const bool started = startLaunchCommand({program, QStringList{report} + arguments}, &pid);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    std::signal(SIGPIPE, previous);
    QVERIFY(started);

    const QStringList lines = reportOf(report);
    QCOMPARE(lines.size(), 5 + arguments.size());
    QCOMPARE(lines.at(0), QString::number(pid));
    // A session of its own: the loader's terminal or session ending does not take it along.
    QCOMPARE(lines.at(1), QString::number(pid));
    QVERIFY2((lines.at(2).toULongLong(nullptr, 16) & (1ULL << (SIGPIPE - 1))) == 0,
             qPrintable("ignored: " + lines.at(2)));
    QCOMPARE(lines.at(3).toULongLong(nullptr, 16), 0ULL);
    QCOMPARE(lines.at(4), QDir::currentPath());
    QStringList received;
    for (const QString &argument : arguments)
        received.append('[' + argument + ']');
    QCOMPARE(lines.mid(5), received);
#endif
}

void LaunchCommandTest::missingProgramIsNotStarted()
{
    QVERIFY(temp.isValid());
    qint64 pid = -1;
    QVERIFY(!startLaunchCommand({temp.filePath("winx64/bin/tolvar"), {"-Xmx4g"}}, &pid));
    // A failed start is reported to the caller directly, and no process id comes with it.
    QCOMPARE(pid, -1);
}

void LaunchCommandTest::windowsCommandLineQuoting_data()
{
    QTest::addColumn<QStringList>("arguments");
    // What follows the quoted program and a space.
    QTest::addColumn<QString>("quoted");

    QTest::newRow("plain arguments stay bare")
        << QStringList{"-Xmx4g", "-classpath", "a.dll;b.dll"} << R"(-Xmx4g -classpath a.dll;b.dll)";
    QTest::newRow("empty argument keeps its place") << QStringList{"", "x"} << R"("" x)";
    QTest::newRow("space and tab")
        << QStringList{"my file.tlv", "a\tb"} << "\"my file.tlv\" \"a\tb\"";
    QTest::newRow("quotes escaped") << QStringList{R"(say "hi")", R"(")"} << R"("say \"hi\"" "\"")";
    QTest::newRow("backslashes before no quote stay single")
        << QStringList{R"(C:\a b\c)", R"(C:\dir\)", R"(\\server\share)"}
        << R"("C:\a b\c" C:\dir\ \\server\share)";
    QTest::newRow("backslashes before a quote doubled")
        << QStringList{R"(a\"b)", R"(a\\"b)"} << R"("a\\\"b" "a\\\\\"b")";
    QTest::newRow("trailing backslashes before the closing quote doubled")
        << QStringList{R"(C:\My Dir\)", R"(x y\\)"} << R"("C:\My Dir\\" "x y\\\\")";
    QTest::newRow("the context argument with passed-through arguments")
        << QStringList{"C:/Program Files/Tolvar<p>C:/Users/张伟/Documents/Tolvar<p>-open "
                       "\"a b.tlv\" <p>winx64"}
        << R"("C:/Program Files/Tolvar<p>C:/Users/张伟/Documents/Tolvar<p>-open \"a b.tlv\" <p>winx64")";
    QTest::newRow("Chinese and percent signs stay as they are")
        << QStringList{"文档/拓瓦", "50%2off", "%1"} << R"(文档/拓瓦 50%2off %1)";
}

void LaunchCommandTest::windowsCommandLineQuoting()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, quoted);

    // The program is read up to its closing quote, so it is always quoted, with Windows'
    // separators, and its path carries no extension: the start adds ".exe".
    const QString program =
        QStringLiteral("C:/Users/张 伟/Documents/Tolvar/assets/winx64/bin/tolvar");
    QCOMPARE(windowsCommandLine(program, arguments),
             QStringLiteral(R"("C:\Users\张 伟\Documents\Tolvar\assets\winx64\bin\tolvar" )") +
                 quoted);
}

QTEST_GUILESS_MAIN(LaunchCommandTest)
#include "tst_launchcommand.moc"
