#include "platform.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

bool makeDownloadedProgramStartable(const QString &programPath)
{
#ifdef Q_OS_WIN
    return QFile::exists(programPath);
#else
    QFile program(programPath);
    const QFile::Permissions permissions = program.permissions();
    if (permissions & QFile::ExeOwner)
        return true;
    return program.setPermissions(permissions | QFile::ExeOwner);
#endif
}

void keepProcessObjectForever(QProcess *process)
{
    // Deliberately never destroyed: a static container would be torn down at exit and
    // leave the objects unreachable.
    static QList<QProcess *> *const keptProcesses = new QList<QProcess *>;
    keptProcesses->append(process);
}

quint64 processStartStamp(qint64 pid)
{
    if (pid <= 0)
        return 0;
#if defined(Q_OS_WIN)
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return 0;
    quint64 stamp = 0;
    DWORD exitCode = 0;
    FILETIME created, exited, kernel, user;
    if (GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE &&
        GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        stamp = (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    CloseHandle(process);
    return stamp;
#elif defined(Q_OS_LINUX)
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.read(4096);
    // The command name in parentheses may hold spaces and parentheses itself; the fields
    // after the last ")" start with the state (field 3), and the start time is field 22.
    const qsizetype nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return 0;
    const QList<QByteArray> fields = line.mid(nameEnd + 1).simplified().split(' ');
    if (fields.size() < 20 || fields.at(0) == "Z" || fields.at(0) == "X")
        return 0;
    bool ok = false;
    const quint64 ticks = fields.at(19).toULongLong(&ok);
    // A process started in the boot's first tick would read as 0, "not running".
    return ok ? ticks + 1 : 0;
#else
    // Without a start time a reused id cannot be told apart; nothing is taken as running.
    return 0;
#endif
}
