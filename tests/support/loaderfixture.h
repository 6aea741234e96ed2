#pragma once

#include "testzip.h"

#include <QString>
#include <QStringList>

// The user-side files of one loader run, as a fresh machine in a temporary home would have them.
struct LoaderPaths
{
    explicit LoaderPaths(const QString &home);

    QString home;
    QString userDataPath;   // <documents>/Tolvar
    QString userModulePath; // <documents>/Tolvar/assets
    QString downloadPath;   // <home>/Downloads
    QString ledgerPath() const { return userModulePath + "/ver.z"; }
    QString markerPath() const { return userModulePath + "/run.locked"; }
    QString argumentsFile() const { return home + "/launched-arguments"; }
};

// The native launcher a test package carries: it records the arguments it was started with,
// NUL-separated, into $TOLVAR_ARGS_FILE.
QByteArray recordingLauncherScript();
TestZipEntry recordingLauncherEntry();

// Reads what the recording launcher wrote, waiting for it to appear (it runs detached).
QStringList waitForLaunchedArguments(const QString &file, int timeoutMs = 15000);

// The seven arguments the loader is expected to start the application with.
QStringList expectedLaunchArguments(const LoaderPaths &paths, const QString &appDirPath,
                                    const QStringList &loaderArguments);

QString readWholeFile(const QString &path);
bool writeWholeFile(const QString &path, const QByteArray &bytes);
