#pragma once

#include "patience.h"
#include "testzip.h"
#include "wholefile.h"

#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

// The user-side files of one loader run, as a fresh machine in a temporary home would have them.
// On Windows the loader's folders are the profile's known folders whatever the home is: they
// are emptied when a LoaderPaths is made (see loaderfixture.cpp), and `home` holds only the
// test's own files.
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

// The environment variable through which the loaders built for tests (and the in-process
// windows of tests) learn their service's base address, e.g. "http://127.0.0.1:40123".
inline constexpr char LOADER_SERVICE_VARIABLE[] = TOLVAR_TEST_SERVICE_VARIABLE;

// Makes `home` the home of the loader code this test process runs itself (the window, the
// pipeline): every folder the loader uses hangs off it, and the recording launcher writes its
// arguments to argumentsFile(). Returns those folders.
std::unique_ptr<LoaderPaths> takeHomeInThisProcess(const QString &home);

// A loopback base address on which nothing listens: a port that was free a moment ago.
QString closedServiceUrl();

// Starts `program` as a user whose home is `paths.home` would, off screen, with the recording
// launcher writing to `paths.argumentsFile()`; `extraEnvironment` adds the caller's own
// variables. The loader asks the ModuleService that listens now (ModuleService::current()),
// or a closed port when there is none; a LOADER_SERVICE_VARIABLE in `extraEnvironment` points
// it elsewhere. False when the process did not start.
bool startLoaderProcess(QProcess &loader, const QString &program, const LoaderPaths &paths,
                        const QStringList &arguments = {},
                        const QHash<QString, QString> &extraEnvironment = {});

struct LoaderRunResult
{
    bool started = false;
    bool finished = false; // false as well when it was killed at the time limit
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QString log; // standard output and error together, with bare line feeds
};

// One whole loader run. The wait keeps serving this process's event loop, because the update
// service the loader asks lives here; a run past `timeoutMs` is killed (it has hung).
LoaderRunResult runLoaderProcess(const QString &program, const LoaderPaths &paths,
                                 const QStringList &arguments = {}, int timeoutMs = PATIENCE_MS,
                                 const QHash<QString, QString> &extraEnvironment = {});

// The native launcher a test package carries: it records the arguments it was started with,
// NUL-separated, into $TOLVAR_ARGS_FILE. The script is what it is on Linux; the entry is
// winx64/bin/tolvar there and, on Windows, the program winx64/bin/tolvar.exe
// (support/recordinglauncher_win.cpp).
QByteArray recordingLauncherScript();
TestZipEntry recordingLauncherEntry();
// Puts the entry's file into the installed platform module below `paths.userModulePath`.
bool installRecordingLauncher(const LoaderPaths &paths);

// The modules that have folders of their own below the user module folder: all but the loader.
extern const QStringList MODULE_FOLDERS;
// A user who has run the loader before: the module folders `keys`, each with a file, the
// recording launcher unless `withLauncher` is false, and `ledger` as the ledger.
bool installModules(const LoaderPaths &paths, const QStringList &keys, const QString &ledger,
                    bool withLauncher = true);

// An installer package ("...-setup.exe") that only creates the file $TOLVAR_INSTALLER_RAN
// names: a shell script, on Windows a program (support/installerstandin_win.cpp) that writes
// the number of its arguments there, after waiting for the file $TOLVAR_STANDIN_RELEASE names
// when that is set.
QByteArray installerStandIn();

// Reads what the recording launcher wrote, waiting for it to appear (it runs detached).
QStringList waitForLaunchedArguments(const QString &file, int timeoutMs = PATIENCE_MS);

// The seven arguments the loader is expected to start the application with.
QStringList expectedLaunchArguments(const LoaderPaths &paths, const QString &appDirPath,
                                    const QStringList &loaderArguments);

// Every file below `folder`, hidden ones included, as sorted paths relative to it.
QStringList filesBelow(const QString &folder);

QString readWholeFile(const QString &path);

// The versions a ledger text records, by module key.
QHash<QString, QString> ledgerVersions(const QString &ledger);
