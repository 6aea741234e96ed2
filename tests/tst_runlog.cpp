// The run's lines for support: whatever text the service sends, a line keeps exactly the keys
// the loader gave it, and each module is told once per run.
#include "messagecapture.h"
#include "runlog.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

namespace {

// Reads a line back as a support script would: "word key=value key="quoted value" ...".
QList<QPair<QString, QString>> readPairs(const QString &line)
{
    static const QRegularExpression pair(R"re(\G (\w[\w-]*)=(?:"((?:[^"\\]|\\.)*)"|([^" ]+)))re");
    QList<QPair<QString, QString>> pairs;
    qsizetype at = line.indexOf(QLatin1Char(' '));
    while (at >= 0 && at < line.size()) {
        const QRegularExpressionMatch match = pair.match(line, at);
        if (!match.hasMatch())
            return {{QStringLiteral("unreadable at"), line.mid(at)}};
        QString value = match.captured(3);
        if (match.capturedLength(2) > 0 || value.isEmpty())
            value =
                match.captured(2).replace(QRegularExpression(R"(\\(.))"), QStringLiteral("\\1"));
        pairs.append({match.captured(1), value});
        at = match.capturedEnd();
    }
    return pairs;
}

} // namespace

class TestRunLog : public QObject
{
    Q_OBJECT
private slots:
    void serviceTextStaysOneValue_data();
    void serviceTextStaysOneValue();
    void eachModuleOnceThenTheSummary();
};

void TestRunLog::serviceTextStaysOneValue_data()
{
    QTest::addColumn<QString>("text");     // a version or reason as the service might send it
    QTest::addColumn<QString>("readBack"); // what a reader of the line gets

    QTest::newRow("plain") << "1.0.2"
                           << "1.0.2";
    QTest::newRow("spaces") << "HTTP 404: Not Found"
                            << "HTTP 404: Not Found";
    QTest::newRow("a key of its own") << "1.1 outcome=installed"
                                      << "1.1 outcome=installed";
    QTest::newRow("quotes and backslashes") << R"(1.1" kind="delta \" \\)"
                                            << R"(1.1" kind="delta \" \\)";
    QTest::newRow("line break") << "1.1\nrun-end launch=started"
                                << "1.1 run-end launch=started";
    QTest::newRow("other control characters") << "a\tb\x1b[2Jc\r"
                                              << "a b [2Jc ";
    QTest::newRow("Chinese") << "版本 1.1"
                             << "版本 1.1";
    QTest::newRow("very long") << QString(5000, 'x') << QString(300, 'x') + "...";
}

void TestRunLog::serviceTextStaysOneValue()
{
    QFETCH(QString, text);
    QFETCH(QString, readBack);
    RunLog::ModuleLine module{"fonts", RunLog::Outcome::Skipped, text};
    module.reason = text;
    const QString line = RunLog::moduleLine(module);
    QVERIFY2(!line.contains('\n') && !line.contains('\r'), qPrintable(line));
    const QList<QPair<QString, QString>> expected{
        {"module", "fonts"}, {"outcome", "skipped"}, {"version", readBack}, {"reason", readBack}};
    QCOMPARE(readPairs(line), expected);
}

// The pipeline reports every module once, but a run can end early (an installer takes over,
// the user quits) or hear of a module twice (a delta followed by its full package): support
// still finds one line per module and one summary, whose counts are those of the lines.
void TestRunLog::eachModuleOnceThenTheSummary()
{
    auto capture = std::make_unique<MessageCapture>();
    {
        RunLog run;
        run.begin(RunLog::thisRun("1.0.7", "http://127.0.0.1:9", true));
        run.module({"loader", RunLog::Outcome::UpToDate, "1.0.7"});
        RunLog::ModuleLine fonts{"fonts", RunLog::Outcome::Installed, "1.1", "1.0", "delta", 2048,
                                 1500};
        QVERIFY(run.module(fonts));
        fonts.kind = "full";
        QVERIFY(!run.module(fonts));
        run.end("installer", "an installer package took over", {"loader", "fonts", "svg"});
        run.end("none", "loader quit", {"loader", "fonts", "svg"});
        QVERIFY(!run.module({"svg", RunLog::Outcome::Failed}));
    }
    const QStringList logged = capture->lines();
    capture.reset();

    QCOMPARE(logged.size(), 5);
    QVERIFY2(logged.at(0).startsWith("run-start version=1.0.7 service=http://127.0.0.1:9 "
                                     "verified=yes os="),
             qPrintable(logged.at(0)));
    QCOMPARE(logged.at(2), "run-module module=fonts outcome=installed kind=delta version=1.1 "
                           "from=1.0 bytes=2048 seconds=1.5");
    QCOMPARE(logged.at(3), R"(run-module module=svg outcome=skipped reason="run ended before )"
                           R"(its turn: an installer package took over")");
    QVERIFY2(logged.at(4).startsWith("run-end installed=1 up-to-date=1 declined=0 skipped=1 "
                                     "failed=0 bytes=2048 seconds="),
             qPrintable(logged.at(4)));
    QVERIFY2(logged.at(4).endsWith(R"( launch=installer reason="an installer package took over")"),
             qPrintable(logged.at(4)));
}

QTEST_GUILESS_MAIN(TestRunLog)
#include "tst_runlog.moc"
