// The vendor's tools asked what they are and how to use them, as any command-line tool is:
// --version and --help (and their short forms) answer on standard output and end with 0,
// whatever else the tool's own options take those names for.
#include "patience.h"

#include <QProcess>
#include <QtTest>

class TestToolCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void answer_data();
    void answer();
};

void TestToolCommandLine::answer_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    // A line that standard output must hold (empty: nothing may be printed there), and what
    // standard error must hold (empty: nothing may be printed there).
    QTest::addColumn<QString>("printed");
    QTest::addColumn<QString>("complaint");

    const QString service = QStringLiteral(TOLVAR_SERVICE_EXE);
    const QString publish = QStringLiteral(TOLVAR_PUBLISH_EXE);
    const QString version = QStringLiteral(TOLVAR_VERSION);
    QTest::newRow("service --version")
        << service << QStringList{"--version"} << 0 << "tolvar-service " + version << "";
    QTest::newRow("service -v") << service << QStringList{"-v"} << 0 << "tolvar-service " + version
                                << "";
    QTest::newRow("service --help") << service << QStringList{"--help"} << 0 << "  --root <folder>"
                                    << "";
    QTest::newRow("publish --version alone")
        << publish << QStringList{"--version"} << 0 << "tolvar-publish " + version << "";
    QTest::newRow("publish -v") << publish << QStringList{"-v"} << 0 << "tolvar-publish " + version
                                << "";
    QTest::newRow("publish -h") << publish << QStringList{"-h"} << 0 << "  --version <version>"
                                << "";
    // Among the options of a publication, "--version" still wants the version being published:
    // a forgotten value is not taken for a question about the tool.
    QTest::newRow("publish --version without its value")
        << publish << QStringList{"--root", "published", "--key", "core", "--version"} << 1 << ""
        << "Missing value after '--version'";
}

void TestToolCommandLine::answer()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, printed);
    QFETCH(QString, complaint);

    QProcess tool;
    tool.start(program, arguments);
    QVERIFY(tool.waitForFinished(PATIENCE_MS));
    QString out = QString::fromUtf8(tool.readAllStandardOutput());
#ifdef Q_OS_WIN
    // A console program's standard output ends its lines with CR LF there.
    out.remove(QLatin1Char('\r'));
#endif
    const QString err = QString::fromUtf8(tool.readAllStandardError());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QVERIFY2(tool.exitCode() == exitCode, qPrintable(out + err));
    // The whole line, or the start of a help line that goes on with the option's description.
    bool found = false;
    for (const QString &line : out.split(QLatin1Char('\n')))
        found = found || line == printed || line.startsWith(printed + QLatin1Char(' '));
    QVERIFY2(printed.isEmpty() ? out.isEmpty() : found, qPrintable(out + err));
    if (complaint.isEmpty())
        QVERIFY2(err.isEmpty(), qPrintable(err));
    else
        QVERIFY2(err.contains(complaint), qPrintable(err));
}

QTEST_GUILESS_MAIN(TestToolCommandLine)
#include "tst_toolcommandline.moc"
