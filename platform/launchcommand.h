#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The command line that starts the application's native launcher.
struct LaunchCommand
{
    QString program;
    QStringList arguments;
};

// The loader's own arguments without the program name, each followed by one space; empty
// when there are none. `loaderArguments` is what QCoreApplication::arguments() returns.
QString passedThroughArguments(const QStringList &loaderArguments);

// The eighteen runtime files of the class path under `userModulePath`, in their fixed order,
// joined with ";". Whether they exist is not looked at.
QString runtimeClassPath(const QString &userModulePath);

// The native launcher in the platform module's folder, with the Java options, the class
// path, the main class and the context argument "appDir<p>userData<p>passedThrough<p>
// platformKey". Values are substituted in one pass, so a "%" inside any of them stays as it is.
LaunchCommand buildLaunchCommand(const QString &appDirPath, const QString &userDataPath,
                                 const QString &userModulePath, const QString &platformKey,
                                 const QString &passedThrough);

// Starts `command` as a process of its own, in a session of its own, with the working folder
// and environment of the loader, and not waited for. True when the program was started; its
// process id is then in `pid`. Otherwise `error`, when given, says why in the system's words.
bool startLaunchCommand(const LaunchCommand &command, qint64 *pid, QString *error = nullptr);
