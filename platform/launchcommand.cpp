#include "launchcommand.h"

#include "platform.h"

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

bool startLaunchCommand(const LaunchCommand &command, qint64 *pid, QString *error)
{
    return startDetachedProgram(command.program, command.arguments, pid, error);
}
