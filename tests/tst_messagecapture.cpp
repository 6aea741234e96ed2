// The message capture that many tests read the loader's log through: a capture that lost
// messages from another thread, kept the wrong types or left its handler behind would make
// those tests pass or fail for the wrong reason.
#include "messagecapture.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

QStringList reachedOutside;
void outsideHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    reachedOutside.append(message);
}

} // namespace

class TestMessageCapture : public QObject
{
    Q_OBJECT
private slots:
    void nestedCaptures();
    void manyThreads();
};

// A capture inside another passes on to it only when asked, each keeps the types it was
// made for, and the handler found before the first is back once both are gone.
void TestMessageCapture::nestedCaptures()
{
    reachedOutside.clear();
    const QtMessageHandler testHandler = qInstallMessageHandler(outsideHandler);
    QStringList outerLines;
    QStringList outerTyped;
    {
        const MessageCapture outer(MessageCapture::PassOn::Yes);
        qDebug("first");
        {
            const MessageCapture warnings(QtWarningMsg, MessageCapture::PassOn::Yes);
            qDebug("second");
            qWarning("third");
            QCOMPARE(warnings.lines(), QStringList{"third"});
        }
        {
            const MessageCapture silence;
            qWarning("unheard");
            QCOMPARE(silence.typedLines(), QStringList{"W: unheard"});
        }
        qInfo("fourth");
        outerLines = outer.lines();
        outerTyped = outer.typedLines();
    }
    qDebug("after");
    const QtMessageHandler restored = qInstallMessageHandler(testHandler);

    QCOMPARE(outerLines, (QStringList{"first", "second", "third", "fourth"}));
    QCOMPARE(outerTyped, (QStringList{"D: first", "D: second", "W: third", "I: fourth"}));
    QCOMPARE(reachedOutside, (QStringList{"first", "second", "third", "fourth", "after"}));
    QVERIFY(restored == outsideHandler);
}

// Messages logged from several threads at once all arrive, none torn.
void TestMessageCapture::manyThreads()
{
    const int threads = 8;
    const int each = 2000;
    QStringList lines;
    {
        const MessageCapture capture;
        std::vector<std::thread> loggers;
        for (int t = 0; t < threads; ++t) {
            loggers.emplace_back([t] {
                for (int i = 0; i < each; ++i)
                    qDebug("thread %d line %d", t, i);
            });
        }
        for (std::thread &logger : loggers)
            logger.join();
        lines = capture.lines();
    }
    QCOMPARE(lines.size(), threads * each);
    lines.sort();
    QStringList expected;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < each; ++i)
            expected.append(QStringLiteral("thread %1 line %2").arg(t).arg(i));
    }
    expected.sort();
    QCOMPARE(lines, expected);
}

QTEST_GUILESS_MAIN(TestMessageCapture)
#include "tst_messagecapture.moc"
