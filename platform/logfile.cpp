#include "logfile.h"

#include "platform.h"

#include "filelinks.h"
#include "logcategories.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QScopedValueRollback>
#include <QStringList>

#include <cstdio>

namespace {

// How long a log that could not be opened is left alone before the next try.
constexpr qint64 RETRY_PAUSE_MS = 5000;

QtMessageHandler previousHandler = nullptr;
LogFile *installedLog = nullptr;
// Set while this thread is inside the handler: a message raised while writing the log (by
// the file system layer, say) must not come back into it.
thread_local bool insideHandler = false;

const char *levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "unknown";
}

void handleMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (installedLog && !insideHandler) {
        insideHandler = true;
        installedLog->write(type, message, context.category);
        insideHandler = false;
    }
    // The loader's own categories sort its lines for filtering; on the console its lines read
    // as they always have, without the category's name in front.
    const bool own = context.category && qstrncmp(context.category, "tolvar.", 7) == 0;
    const QMessageLogContext bare(context.file, context.line, context.function, "default");
    const QMessageLogContext &shown = own ? bare : context;
    if (previousHandler)
        previousHandler(type, shown, message);
    else
        fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, shown, message)));
}

} // namespace

LogFile::LogFile(const QString &path, qint64 maximumSize, int fileCount)
    : logPath(path)
    , maximumSize(qMax<qint64>(maximumSize, 1))
    , fileCount(qMax(fileCount, 1))
{}

LogFile::~LogFile()
{
    if (installedLog == this)
        installAsMessageHandler(nullptr);
}

QByteArray LogFile::formatLine(const QDateTime &time, QtMsgType type, const QString &message,
                               const char *category)
{
    QString text = message;
    text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    QByteArray line = time.toUTC().toString(Qt::ISODateWithMs).toUtf8();
    line += ' ';
    line += levelName(type);
    line += ' ';
    line += text.toUtf8();
    // At the end, so that the time, the level and the text keep their places for whoever reads
    // the lines by their start.
    if (category && qstrcmp(category, "default") != 0) {
        line += " [";
        line += category;
        line += ']';
    }
    line += '\n';
    return line;
}

bool LogFile::write(QtMsgType type, const QString &message, const char *category)
{
    const QByteArray line = formatLine(QDateTime::currentDateTimeUtc(), type, message, category);
    QMutexLocker locker(&mutex);
    if (!file.isOpen() && !openForAppend())
        return false;
    if (file.size() > 0 && file.size() + line.size() > maximumSize &&
        QDateTime::currentMSecsSinceEpoch() >= rotateAfterMs) {
        // A file that another program holds without sharing stays where it is; the log grows
        // past its limit for a while rather than trying again at every line.
        if (!rotate())
            rotateAfterMs = QDateTime::currentMSecsSinceEpoch() + RETRY_PAUSE_MS;
        if (!openForAppend())
            return false;
    }
    // One unbuffered write per line: it is in the operating system's hands when this returns.
    if (file.write(line) == line.size())
        return true;
    // A full disk or a vanished folder: drop the line, and try afresh after the pause.
    file.close();
    retryAfterMs = QDateTime::currentMSecsSinceEpoch() + RETRY_PAUSE_MS;
    return false;
}

bool LogFile::openForAppend()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (now < retryAfterMs)
        return false;
    // The log's folder and file are ours: a link planted at either place would carry every
    // line to where it points. Such a link is removed; what is said about it here goes to the
    // previous handler only (this log's lock is held), and into the log once it is open.
    const QString folder = QFileInfo(logPath).absolutePath();
    QStringList removedLinks;
    bool linkStays = false;
    {
        const QScopedValueRollback<bool> notIntoThisLog(insideHandler, true);
        for (const QString &path : {folder, logPath}) {
            if (!FileLinks::isLink(QFileInfo(path)))
                continue;
            if (FileLinks::removeLink(path))
                removedLinks.append(path);
            else
                linkStays = true;
        }
    }
    QDir().mkpath(folder);
    if (!linkStays && openSharedForAppend(file, logPath)) {
        for (const QString &path : std::as_const(removedLinks))
            file.write(formatLine(QDateTime::currentDateTimeUtc(), QtWarningMsg,
                                  QStringLiteral("移除外来链接 ") + path,
                                  lcInstall().categoryName()));
        return true;
    }
    retryAfterMs = now + RETRY_PAUSE_MS;
    return false;
}

bool LogFile::rotate()
{
    // Closed first: Windows renames no open file that was opened without sharing.
    file.close();
    QFile::remove(rotatedPath(fileCount - 1));
    for (int index = fileCount - 2; index >= 0; --index)
        QFile::rename(rotatedPath(index), rotatedPath(index + 1));
    // With a single file the current one is simply started afresh.
    QFile::remove(logPath);
    return !QFile::exists(logPath);
}

QString LogFile::rotatedPath(int index) const
{
    return index == 0 ? logPath : logPath + QLatin1Char('.') + QString::number(index);
}

void LogFile::installAsMessageHandler(LogFile *log)
{
    installedLog = log;
    if (!log) {
        qInstallMessageHandler(previousHandler);
        previousHandler = nullptr;
        return;
    }
    QtMessageHandler before = qInstallMessageHandler(handleMessage);
    if (before != handleMessage)
        previousHandler = before;
}

QString LogFile::defaultPath(const QString &userDataPath)
{
    return userDataPath + QStringLiteral("/logs/loader.log");
}
