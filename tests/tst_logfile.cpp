// The loader's log file: what a user sends to support, so every message must be there as one
// readable line as soon as it is logged, the files must stay bounded, and a log that cannot be
// written must not get in the way of the run.
#include "logcategories.h"
#include "logfile.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> linesOf(const QString &path)
{
    QList<QByteArray> lines = readFile(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

class LogFileTest : public QObject
{
    Q_OBJECT

private slots:
    void messagesBecomeLinesAtOnce();
    void lineNamesItsCategory_data();
    void lineNamesItsCategory();
    void rotationKeepsTheNewestLines_data();
    void rotationKeepsTheNewestLines();
    void unwritableLogDoesNotStopMessages();
    void rotationWhileAnotherLoaderHoldsTheLog();
    void consoleLinesKeepTheirWording();
};

// Through the installed handler, as the loader logs: each message is on disk, complete, the
// moment the logging call returns (the file is read while the log still holds it open).
void LogFileTest::messagesBecomeLinesAtOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = LogFile::defaultPath(dir.path());
    QCOMPARE(path, dir.path() + "/logs/loader.log");

    LogFile log(path);
    LogFile::installAsMessageHandler(&log);
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    qDebug() << "用户目录" << QStringLiteral("/home/u/Documents/Tolvar/assets");
    const QList<QByteArray> afterDebug = linesOf(path);
    qWarning("download failed\nsecond line of the same message");
    const QList<QByteArray> afterWarning = linesOf(path);
    qCInfo(lcInstall) << "安装完成";
    LogFile::installAsMessageHandler(nullptr);
    qWarning("not logged once the handler is gone");

    QCOMPARE(afterDebug.size(), 1);
    QCOMPARE(afterWarning.size(), 2);
    const QList<QByteArray> lines = linesOf(path);
    QCOMPARE(lines.size(), 3);

    static const QRegularExpression shape(QStringLiteral(R"(^(\S+Z) (\w+) (.*)$)"));
    const QRegularExpressionMatch first = shape.match(QString::fromUtf8(lines[0]));
    QVERIFY2(first.hasMatch(), lines[0].constData());
    const QDateTime stamp = QDateTime::fromString(first.captured(1), Qt::ISODateWithMs);
    QVERIFY(stamp.isValid());
    QVERIFY(stamp >= before && stamp <= QDateTime::currentDateTimeUtc());
    QCOMPARE(first.captured(2), QStringLiteral("debug"));
    QCOMPARE(first.captured(3), QStringLiteral("用户目录 \"/home/u/Documents/Tolvar/assets\""));

    const QRegularExpressionMatch second = shape.match(QString::fromUtf8(lines[1]));
    QVERIFY2(second.hasMatch(), lines[1].constData());
    QCOMPARE(second.captured(2), QStringLiteral("warning"));
    QCOMPARE(second.captured(3),
             QStringLiteral("download failed\\nsecond line of the same message"));

    // The category of the logging call, not of the log, ends the line.
    const QRegularExpressionMatch third = shape.match(QString::fromUtf8(lines[2]));
    QVERIFY2(third.hasMatch(), lines[2].constData());
    QCOMPARE(third.captured(2), QStringLiteral("info"));
    QCOMPARE(third.captured(3), QStringLiteral("安装完成 [tolvar.install]"));
}

void LogFileTest::lineNamesItsCategory_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");

    // Lines without a category of their own read as they always did, so that whatever finds a
    // line by its start or by a word after the level still finds it.
    QTest::newRow("default category")
        << int(QtWarningMsg) << QByteArray("default") << QStringLiteral("拒绝解压 \"x\"")
        << QByteArray("2026-12-17T23:46:47.123Z warning 拒绝解压 \"x\"\n");
    QTest::newRow("no category") << int(QtDebugMsg) << QByteArray() << QStringLiteral("全部完成")
                                 << QByteArray("2026-12-17T23:46:47.123Z debug 全部完成\n");
    QTest::newRow("install category")
        << int(QtWarningMsg) << QByteArray("tolvar.install") << QStringLiteral("拒绝解压 \"x\"")
        << QByteArray("2026-12-17T23:46:47.123Z warning 拒绝解压 \"x\" [tolvar.install]\n");
    QTest::newRow("line breaks stay on the line before the category")
        << int(QtCriticalMsg) << QByteArray("tolvar.launch") << QStringLiteral("a\r\nb\n")
        << QByteArray("2026-12-17T23:46:47.123Z critical a\\r\\nb\\n [tolvar.launch]\n");
}

void LogFileTest::lineNamesItsCategory()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, message);
    QFETCH(QByteArray, line);

    const QDateTime time = QDateTime::fromString("2026-12-17T23:46:47.123Z", Qt::ISODateWithMs);
    QCOMPARE(LogFile::formatLine(time, QtMsgType(type), message,
                                 category.isNull() ? nullptr : category.constData()),
             line);
}

void LogFileTest::rotationKeepsTheNewestLines_data()
{
    QTest::addColumn<int>("maximumSize");
    QTest::addColumn<int>("fileCount");
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("kept");

    // Lines of this test are 37 bytes long with their line break, so ten fill a file of 400.
    QTest::newRow("fits in one file") << 400 << 3 << 10 << 10;
    QTest::newRow("one line past the first file") << 400 << 3 << 11 << 11;
    QTest::newRow("many times the limit") << 400 << 3 << 200 << 30;
    QTest::newRow("a single file starts afresh") << 400 << 1 << 25 << 5;
    QTest::newRow("limit below one line") << 10 << 2 << 5 << 2;
}

void LogFileTest::rotationKeepsTheNewestLines()
{
    QFETCH(int, maximumSize);
    QFETCH(int, fileCount);
    QFETCH(int, messages);
    QFETCH(int, kept);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("loader.log");
    LogFile log(path, maximumSize, fileCount);
    for (int i = 0; i < messages; ++i)
        QVERIFY(log.write(QtInfoMsg, QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0'))));

    // Newest first: loader.log, loader.log.1, ...
    QList<QByteArray> lines;
    for (int index = 0; index < fileCount; ++index) {
        const QString file = index == 0 ? path : path + "." + QString::number(index);
        if (index > 0 && !QFile::exists(file))
            continue;
        QVERIFY2(QFileInfo(file).size() <= qMax(maximumSize, 37), qPrintable(file));
        lines = linesOf(file) + lines;
    }
    QVERIFY(!QFile::exists(path + "." + QString::number(fileCount)));
    QCOMPARE(lines.size(), kept);
    QCOMPARE(lines.first().size(), 36);
    // What is kept is an unbroken run ending at the last message.
    for (int i = 0; i < lines.size(); ++i) {
        const QString number = QString::number(messages - kept + i).rightJustified(5, '0');
        QVERIFY2(lines[i].endsWith(" info m" + number.toUtf8()), lines[i].constData());
    }
}

// A second loader, turned away by the first, opens the same log before it ends: the first
// still rotates its log while that one holds it open (Windows keeps an open file from being
// renamed unless every holder shares it for that).
void LogFileTest::rotationWhileAnotherLoaderHoldsTheLog()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("loader.log");
    LogFile first(path, 400, 3);
    LogFile second(path, 400, 3);
    QVERIFY(first.write(QtInfoMsg, QStringLiteral("first loader")));
    QVERIFY(second.write(QtInfoMsg, QStringLiteral("second loader")));
    for (int i = 0; i < 12; ++i)
        QVERIFY(first.write(QtInfoMsg, QStringLiteral("m%1").arg(i, 5, 10, QLatin1Char('0'))));

    QVERIFY(QFile::exists(path + ".1"));
    QVERIFY2(QFileInfo(path).size() <= 400, qPrintable(QString::number(QFileInfo(path).size())));
    QVERIFY(linesOf(path).last().endsWith(" info m00011"));
    QVERIFY(linesOf(path + ".1").first().endsWith(" info first loader"));
}

// A log folder that cannot exist (its place is taken by a file): messages still go on to the
// standard error stream, and writing keeps failing cheaply instead of throwing or blocking.
void LogFileTest::unwritableLogDoesNotStopMessages()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile blocker(dir.filePath("logs"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    LogFile log(LogFile::defaultPath(dir.path()));
    QVERIFY(!log.write(QtWarningMsg, "lost"));

    QStringList seen;
    static QStringList *sink = nullptr;
    sink = &seen;
    QtMessageHandler outer =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &message) {
            sink->append(message);
        });
    LogFile::installAsMessageHandler(&log);
    for (int i = 0; i < 1000; ++i)
        qWarning("still running %d", i);
    LogFile::installAsMessageHandler(nullptr);
    qInstallMessageHandler(outer);

    QCOMPARE(seen.size(), 1000);
    QCOMPARE(seen.last(), QStringLiteral("still running 999"));
    QVERIFY(QFileInfo(dir.filePath("logs")).isFile());
}

// The loader's lines carry a category for filtering, at the end of the log file's line; the
// console shows them without its name, as the demo's summary and a reader comparing runs
// expect, while Qt's own keep theirs.
void LogFileTest::consoleLinesKeepTheirWording()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    LogFile log(LogFile::defaultPath(dir.path()));

    QStringList console;
    static QStringList *sink = nullptr;
    sink = &console;
    QtMessageHandler outer = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &message) {
            sink->append(qFormatLogMessage(type, context, message));
        });
    LogFile::installAsMessageHandler(&log);
    qCWarning(lcTransfer) << "下载失败" << QStringLiteral("reason");
    const QLoggingCategory qtCategory("qt.network.example");
    qCWarning(qtCategory) << "from Qt";
    LogFile::installAsMessageHandler(nullptr);
    qInstallMessageHandler(outer);

    QCOMPARE(console, (QStringList{"下载失败 \"reason\"", "qt.network.example: from Qt"}));
    const QList<QByteArray> lines = linesOf(LogFile::defaultPath(dir.path()));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.first().endsWith(" warning 下载失败 \"reason\" [tolvar.transfer]"),
             lines.first().constData());
}

QTEST_GUILESS_MAIN(LogFileTest)
#include "tst_logfile.moc"
