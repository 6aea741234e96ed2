#include "platform.h"

#include "filelinks.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#ifdef Q_OS_LINUX
#include <csignal>
#include <spawn.h>
#include <vector>

extern char **environ;
#else
#include <QProcess>
#endif

Attempt makeDownloadedProgramStartable(const QString &programPath)
{
    QFile program(programPath);
    const QFile::Permissions permissions = program.permissions();
    if (permissions & QFile::ExeOwner)
        return Attempt::success();
    if (program.setPermissions(permissions | QFile::ExeOwner))
        return Attempt::success();
    return Attempt::failure(QStringLiteral("cannot make \"%1\" executable: %2")
                                .arg(programPath, program.errorString()));
}

quint64 processStartStamp(qint64 pid)
{
    if (pid <= 0)
        return 0;
#ifdef Q_OS_LINUX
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

bool startDetachedProgram(const QString &program, const QStringList &arguments, qint64 *pid,
                          QString *error)
{
#ifdef Q_OS_LINUX
    // Spawned, not forked: a fork copies the page tables of the whole loader (windows, fonts,
    // network threads) only for the copy to be replaced at once, and the application's start
    // waits for that. The child is set up as a detached start sets it up: a session of its
    // own, no blocked signals and SIGPIPE back at its default, which the network layer has the
    // loader ignore.
    const QByteArray programName = QFile::encodeName(program);
    QList<QByteArray> encoded{programName};
    for (const QString &argument : arguments)
        encoded.append(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    int result = posix_spawnattr_init(&attributes);
    if (result != 0) {
        if (error)
            *error = qt_error_string(result);
        return false;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    result = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (result == 0)
        result = posix_spawnattr_setsigmask(&attributes, &mask);
    if (result == 0)
        result = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                           POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    // The C library reports a program that cannot be executed as an error here.
    if (result == 0)
        result = posix_spawn(&child, programName.constData(), nullptr, &attributes, argv.data(),
                             environ);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        if (error)
            *error = qt_error_string(result);
        return false;
    }
    if (pid)
        *pid = child;
    return true;
#else
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (process.startDetached(pid))
        return true;
    if (error)
        *error = process.errorString();
    return false;
#endif
}

FileMove moveFileReplacing(const QString &from, const QString &to)
{
    FileMove move;
    // A Unix file can be renamed and replaced whatever other processes have open.
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0) {
        move.ok = true;
        return move;
    }
    move.error = qt_error_string(errno);
    return move;
}

bool openSharedForAppend(QFile &file, const QString &path)
{
    // Any open file can be renamed or deleted here. A link planted at the name after the caller
    // looked is not followed.
    file.setFileName(path);
    return FileLinks::openNotThroughLink(file, QIODevice::WriteOnly | QIODevice::Append |
                                                   QIODevice::Unbuffered);
}

QString privateLocalSocketName(const QString &baseName)
{
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // A socket address holds at most 108 bytes, its final NUL included.
    constexpr int MAX_SOCKET_PATH = 100;
    if (runtimeFolder.isEmpty() || !QFileInfo(runtimeFolder).isDir())
        return baseName;
    const QString path = QDir(runtimeFolder).absoluteFilePath(baseName);
    return QFile::encodeName(path).size() <= MAX_SOCKET_PATH ? path : baseName;
}

void allowOtherProcessToTakeForeground() {}
qsizetype fileNameLength(const QString &name)
{
    return QFile::encodeName(name).size();
}

bool refreshFileTime(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly) &&
           file.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

bool syncFileToDisk(QFile &file)
{
    return file.isOpen() && ::fsync(file.handle()) == 0;
}
