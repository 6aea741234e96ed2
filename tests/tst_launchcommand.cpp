#include "launchcommand.h"

#include <QTest>

class LaunchCommandTest : public QObject
{
    Q_OBJECT

private slots:
    void fullCommandLine();
    void contextArgument_data();
    void contextArgument();
    void programPath_data();
    void programPath();
};

void LaunchCommandTest::fullCommandLine()
{
    const QString m = QStringLiteral("C:/Users/李/Documents/Tolvar/assets");
    const LaunchCommand command = buildLaunchCommand(
        QStringLiteral("C:/Program Files/Tolvar"), QStringLiteral("C:/Users/李/Documents/Tolvar"),
        m, QStringLiteral("winx64"), QStringLiteral("-open a.tlv "));

    QCOMPARE(command.program, m + QStringLiteral("/winx64/bin/tolvar"));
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

QTEST_GUILESS_MAIN(LaunchCommandTest)
#include "tst_launchcommand.moc"
