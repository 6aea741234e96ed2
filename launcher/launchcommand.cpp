#include "launchcommand.h"

#ifdef Q_OS_LINUX
#include <QByteArray>
#include <QFile>
#include <QList>

#include <csignal>
#include <spawn.h>
#include <vector>

extern char **environ;
#else
#include <QProcess>
#endif

namespace {

const char *const RUNTIME_CLASS_PATH_FILES[] = {
    "/jetrt/libXAWT15008144.dll", "/jetrt/libXCLD15008144.dll", "/jetrt/libXCP215008144.dll",
    "/jetrt/libXCP315008144.dll", "/jetrt/libXCRB15008144.dll", "/jetrt/libXDNS15008144.dll",
    "/jetrt/libXEND15008144.dll", "/jetrt/libXFXB15008144.dll", "/jetrt/libXFXW15008144.dll",
    "/jetrt/libXJFX15008144.dll", "/jetrt/libXJXB15008144.dll", "/jetrt/libXKRN15008144.dll",
    "/jetrt/libXL5515008144.dll", "/jetrt/libXL5615008144.dll", "/jetrt/libXLCH15008144.dll",
    "/jetrt/libXLDB15008144.dll", "/jetrt/libXLEC15008144.dll", "/jetrt/libXJCE15008144.dll",
};

const char JAVA_AGENT_FILE[] = "/jetrt/libSJTS15008144.dll";
const char MAIN_CLASS[] = "com.brelvank.swttolvar.Tolvar";

} // namespace

QString passedThroughArguments(const QStringList &loaderArguments)
{
    QString text;
    for (qsizetype i = 1; i < loaderArguments.size(); ++i)
        text += loaderArguments.at(i) + QLatin1Char(' ');
    return text;
}

QString runtimeClassPath(const QString &userModulePath)
{
    QStringList entries;
    for (const char *file : RUNTIME_CLASS_PATH_FILES)
        entries.append(userModulePath + QLatin1String(file));
    return entries.join(QLatin1Char(';'));
}

LaunchCommand buildLaunchCommand(const QString &appDirPath, const QString &userDataPath,
                                 const QString &userModulePath, const QString &platformKey,
                                 const QString &passedThrough)
{
    LaunchCommand command;
    command.program = QStringLiteral("%1/%2/bin/tolvar").arg(userModulePath, platformKey);
    command.arguments = {
        QStringLiteral("-Xmx4g"),
        QStringLiteral("-javaagent:") + userModulePath + QLatin1String(JAVA_AGENT_FILE),
        QStringLiteral("-Dfile.encoding=UTF-8"),
        QStringLiteral("-classpath"),
        runtimeClassPath(userModulePath),
        QLatin1String(MAIN_CLASS),
        QStringLiteral("%1<p>%2<p>%3<p>%4")
            .arg(appDirPath, userDataPath, passedThrough, platformKey),
    };
    return command;
}

bool startLaunchCommand(const LaunchCommand &command, qint64 *pid)
{
#ifdef Q_OS_LINUX
    // Spawned, not forked: a fork copies the page tables of the whole loader (windows, fonts,
    // network threads) only for the copy to be replaced at once, and the application's start
    // waits for that. The child is set up as a detached start sets it up: a session of its
    // own, no blocked signals and SIGPIPE back at its default, which the network layer has the
    // loader ignore.
    const QByteArray program = QFile::encodeName(command.program);
    QList<QByteArray> arguments{program};
    for (const QString &argument : command.arguments)
        arguments.append(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return false;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    bool ready = posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
                 posix_spawnattr_setsigmask(&attributes, &mask) == 0 &&
                 posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                           POSIX_SPAWN_SETSIGMASK) == 0;
    pid_t child = 0;
    // The C library reports a program that cannot be executed as an error here.
    ready = ready && posix_spawn(&child, program.constData(), nullptr, &attributes, argv.data(),
                                 environ) == 0;
    posix_spawnattr_destroy(&attributes);
    if (ready && pid)
        *pid = child;
    return ready;
#else
    return QProcess::startDetached(command.program, command.arguments, QString(), pid);
#endif
}
