#pragma once

#include <QFile>
#include <QMutex>
#include <QString>
#include <QtGlobal>

class QMessageLogContext;

// The loader's log on disk: what it logs, one line per message with time stamp and level, so a
// user can send it to support. Each line reaches the operating system in one write before the
// next message is formed, so a crash loses at most the line being written. The file is rotated
// by size (loader.log, loader.log.1, ... the oldest dropped). A file that cannot be written
// never stops or slows the run: the line is dropped and the next attempt waits a while.
class LogFile
{
public:
    static constexpr qint64 DEFAULT_MAXIMUM_SIZE = 1024 * 1024;
    static constexpr int DEFAULT_FILE_COUNT = 5;

    explicit LogFile(const QString &path, qint64 maximumSize = DEFAULT_MAXIMUM_SIZE,
                     int fileCount = DEFAULT_FILE_COUNT);
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    QString path() const { return logPath; }

    // Appends one line for this message of `category` (null or "default": none). Safe to call
    // from any thread. False when the line could not be written (it is then lost; nothing else
    // happens).
    bool write(QtMsgType type, const QString &message, const char *category = nullptr);

    // "2026-12-17T23:46:47.123Z warning text [tolvar.install]": UTC time with milliseconds, the
    // level, the message with its line breaks shown as "\n" so that one message stays one line,
    // and the logging category in brackets unless it is null or "default".
    static QByteArray formatLine(const QDateTime &time, QtMsgType type, const QString &message,
                                 const char *category = nullptr);

    // From now on every message of the process also goes to `log`, then on to the handler that
    // was in force before (Qt's own writes to the standard error stream). `log` must outlive
    // the process's messages or be uninstalled by passing nullptr.
    static void installAsMessageHandler(LogFile *log);

    // <user data folder>/logs/loader.log.
    static QString defaultPath(const QString &userDataPath);

private:
    bool openForAppend();
    // True when the current file has made room for a new one.
    bool rotate();
    QString rotatedPath(int index) const;

    const QString logPath;
    const qint64 maximumSize;
    const int fileCount;
    QMutex mutex;
    QFile file;
    // After a failed open no new attempt is made before this time (ms since the epoch): a log
    // that cannot be written must not cost a file-system round trip per message.
    qint64 retryAfterMs = 0;
    // After a rotation that could not move the current file, none before this time.
    qint64 rotateAfterMs = 0;
};
