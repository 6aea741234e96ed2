// The download window's progress texts at the boundaries where their units, rounding and
// wording change.
#include "downloadtexts.h"

#include <QtTest>

#include <climits>

// Qt Test runs each test slot once per row of the slot with the same name plus "_data". QFETCH
// finds a column by its name and type, so a renamed or retyped column must change in both slots.
class TestDownloadTexts : public QObject
{
    Q_OBJECT
private slots:
    void progress_data();
    void progress();
    void roundToHundredths_data();
    void roundToHundredths();
};

void TestDownloadTexts::progress_data()
{
    QTest::addColumn<qint64>("received");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<quint32>("elapsed");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("timeLeft"); // null: the time line is left as it was

    // Default-constructed, so null and not merely empty; progress() tells the two apart.
    const QString unchanged;
    // The typed parameters turn plain literals such as 0 into the exact column types, which QTest
    // checks as values are streamed in. The streaming order must match the order of the addColumn
    // calls.
    auto row = [](const char *name, qint64 received, qint64 total, quint32 elapsed, int percent,
                  const char *status, const QString &timeLeft) {
        QTest::newRow(name) << received << total << elapsed << percent << QString::fromUtf8(status)
                            << timeLeft;
    };
    auto left = [](const char *text) {
        return QString::fromUtf8(text);
    };

    // Sizes: bytes below 1 KiB, whole KB below 1 MiB, whole MB from there on.
    row("total 1023", 0, 1023, 0, 0, "正在下载更新 (0 bytes of 1023 bytes)", unchanged);
    row("total 1024", 0, 1024, 0, 0, "正在下载更新 (0 bytes of 1 KB)", unchanged);
    // 1048575 / 1024 is about 1023.999: the fraction is cut, so "1024 KB" never shows just below
    // the MB boundary.
    row("total 1048575", 0, 1048575, 0, 0, "正在下载更新 (0 bytes of 1023 KB)", unchanged);
    row("total 1048576", 0, 1048576, 0, 0, "正在下载更新 (0 bytes of 1 MB)", unchanged);
    row("total 1.5 MB drops the fraction", 0, 1572864, 0, 0, "正在下载更新 (0 bytes of 1 MB)",
        unchanged);
    // The shortest digits that represent the value, not six and an exponent.
    row("total 1234567 MB", 0, qint64(1234567) * 1048576, 0, 0,
        "正在下载更新 (0 bytes of 1234567 MB)", unchanged);
    row("received 1023", 1023, 1048576, 0, 0, "正在下载更新 (1023 bytes of 1 MB)", unchanged);
    row("received 1048575", 1048575, 3145728, 0, 33, "正在下载更新 (1023 KB of 3 MB)", unchanged);
    row("received 1048576", 1048576, 3145728, 0, 33, "正在下载更新 (1 MB of 3 MB)", unchanged);
    // Percent is cut as well: 1536000 / 3145728 is 48.8 %, expected as 48.
    row("received 1536000 of 3 MB", 1536000, 3145728, 0, 48, "正在下载更新 (1 MB of 3 MB)",
        unchanged);
    row("received 250 of 1000", 250, 1000, 0, 25, "正在下载更新 (250 bytes of 1000 bytes)",
        unchanged);
    // Nothing remains here, yet the expected text says 1 second, not 0.
    row("everything received", 1000, 1000, 3, 100, "正在下载更新 (1000 bytes of 1000 bytes)",
        left("剩余时间: 1 秒"));

    // Time left at 100 bytes per second: (total - received) / 100 seconds.
    row("nothing received yet", 0, 1000, 5, 0, "正在下载更新 (0 bytes of 1000 bytes)", unchanged);
    // 720000 bytes remain, so 7200 s / 60 = 120 minutes: the last value worded in minutes. One
    // second more switches to hours, 7201 / 3600 rounding to 2.
    row("7200 s", 100, 720100, 1, 0, "正在下载更新 (100 bytes of 703 KB)",
        left("剩余时间: 120 分"));
    row("7201 s", 100, 720200, 1, 0, "正在下载更新 (100 bytes of 703 KB)",
        left("剩余时间: 大概 2 小时"));
    row("60 s", 100, 6100, 1, 1, "正在下载更新 (100 bytes of 5 KB)", left("剩余时间: 60 秒"));
    row("61 s", 100, 6200, 1, 1, "正在下载更新 (100 bytes of 6 KB)", left("剩余时间: 1 分"));
    // Unlike sizes, times are rounded: 89 / 60 = 1.48 gives 1 minute, while 90 / 60 = 1.5 gives 2.
    row("89 s", 100, 9000, 1, 1, "正在下载更新 (100 bytes of 8 KB)", left("剩余时间: 1 分"));
    row("90 s", 100, 9100, 1, 1, "正在下载更新 (100 bytes of 8 KB)", left("剩余时间: 2 分"));
    row("1.4 s", 100, 240, 1, 41, "正在下载更新 (100 bytes of 240 bytes)", left("剩余时间: 1 秒"));
    row("2.5 s rounds up", 100, 350, 1, 28, "正在下载更新 (100 bytes of 350 bytes)",
        left("剩余时间: 3 秒"));
    // 1000 bytes in 10 s is 100 bytes per second, so the remaining 2000 bytes take 20 s.
    row("speed is the average since the start", 1000, 3000, 10, 33,
        "正在下载更新 (1000 bytes of 2 KB)", left("剩余时间: 20 秒"));

    // A clock set back makes the unsigned elapsed time huge, never negative.
    row("clock set back", 1000, 2000, 4294967295u, 50, "正在下载更新 (1000 bytes of 1 KB)",
        left("剩余时间: 大概 1193046 小时"));
    // About 2^62 bytes at one byte per 4294967295 s is some 5.5e24 hours, far past INT_MAX, so the
    // expected text holds INT_MAX itself.
    row("estimate beyond any int is capped", 1, qint64(1) << 62, 4294967295u, 0,
        "正在下载更新 (1 bytes of 4398046511104 MB)", left("剩余时间: 大概 %1 小时").arg(INT_MAX));
}

void TestDownloadTexts::progress()
{
    QFETCH(qint64, received);
    QFETCH(qint64, total);
    QFETCH(quint32, elapsed);
    QFETCH(int, percent);
    QFETCH(QString, status);
    QFETCH(QString, timeLeft);

    QCOMPARE(DownloadTexts::progressPercent(received, total), percent);
    QCOMPARE(DownloadTexts::sizesStatusText(received, total), status);
    const QString time = DownloadTexts::estimatedTimeRemainingText(received, total, elapsed);
    // QCOMPARE treats a null and an empty QString as equal, so "leave the line alone" needs this
    // separate check.
    QCOMPARE(time.isNull(), timeLeft.isNull());
    QCOMPARE(time, timeLeft);
}

void TestDownloadTexts::roundToHundredths_data()
{
    QTest::addColumn<qreal>("input");
    QTest::addColumn<qreal>("expected");

    QTest::newRow("whole number") << 2.0 << 2.0;
    QTest::newRow("largest KB count") << 1023.0 << 1023.0;
    QTest::newRow("half") << 2.5 << 2.5;
    // 0.33f widened to double is off from 0.33 by about 1e-8, more than QCOMPARE's tolerance for
    // doubles, so a plain 0.33 would not match.
    QTest::newRow("third, in single precision") << 1.0 / 3.0 << qreal(0.33f);
    // 0.125 is exact in binary, making 12.5 hundredths a true tie.
    QTest::newRow("half a hundredth rounds away from zero") << 0.125 << qreal(0.13f);
    QTest::newRow("negative half a hundredth") << -0.125 << qreal(-0.13f);
}

void TestDownloadTexts::roundToHundredths()
{
    QFETCH(qreal, input);
    QFETCH(qreal, expected);
    QCOMPARE(DownloadTexts::roundToHundredths(input), expected);
}

// Runs the tests without creating an application object.
QTEST_APPLESS_MAIN(TestDownloadTexts)
#include "tst_downloadtexts.moc"
