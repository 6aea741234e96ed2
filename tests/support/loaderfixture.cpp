#include "loaderfixture.h"

#include "moduleservice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <iterator>

#ifdef Q_OS_WIN
#include <windows.h>

#include <tlhelp32.h>

namespace {

// Ends every process whose program lies below `folder`, naming each in a warning.
void endProgramsBelow(const QString &folder)
{
    const QString prefix = QDir::toNativeSeparators(QDir::cleanPath(folder)) + QLatin1Char('\\');
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
        HANDLE process =
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                        entry.th32ProcessID);
        if (!process)
            continue;
        wchar_t image[MAX_PATH * 4];
        DWORD size = DWORD(std::size(image));
        if (QueryFullProcessImageNameW(process, 0, image, &size) &&
            QString::fromWCharArray(image, int(size)).startsWith(prefix, Qt::CaseInsensitive)) {
            qWarning("ending %ls (process %lu), left running by an earlier run", image,
                     entry.th32ProcessID);
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
}

// Windows' known folders, which no environment variable moves: the user's Documents and the
// Downloads folder in the profile, where the loader and its download window put their files.
// Emptied here so that every LoaderPaths starts as a fresh machine, as a new home does
// elsewhere; that is only done in a user profile made for the test run (scripts/wine-run makes
// a Wine prefix per test program and says so), never in a person's own.
QString emptiedKnownFolder(const QString &path)
{
    if (qEnvironmentVariableIsEmpty("TOLVAR_THROWAWAY_PROFILE"))
        qFatal("The loader's folders on Windows are the user's own (%s): run the test in a "
               "profile made for it, as scripts/wine-run does, which sets TOLVAR_THROWAWAY_PROFILE",
               qUtf8Printable(path));
    // The application an earlier run started (the recording launcher) may still be running
    // from there, and Windows deletes no running program's file: it gets the time to end.
    // Under Wine one that a killed loader was starting has been seen never to end: after a
    // while it is ended, so that the folder can be emptied.
    QDeadlineTimer deadline(PATIENCE_MS);
    QDeadlineTimer ending(10000);
    while (!QDir(path).removeRecursively()) {
        if (deadline.hasExpired())
            qFatal("cannot empty %s: %s left", qUtf8Printable(path),
                   qUtf8Printable(filesBelow(path).join(", ")));
        if (ending.hasExpired()) {
            endProgramsBelow(path);
            ending.setRemainingTime(10000);
        }
        QThread::msleep(50);
    }
    return path;
}

} // namespace

LoaderPaths::LoaderPaths(const QString &home)
    : home(home)
    , userDataPath(emptiedKnownFolder(
          QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/Tolvar"))
    , userModulePath(userDataPath + "/assets")
    , downloadPath(emptiedKnownFolder(QDir::homePath() + "/Downloads"))
{}
#else
LoaderPaths::LoaderPaths(const QString &home)
    : home(home)
    , userDataPath(home + "/Documents/Tolvar")
    , userModulePath(home + "/Documents/Tolvar/assets")
    , downloadPath(home + "/Downloads")
{}
#endif

std::unique_ptr<LoaderPaths> takeHomeInThisProcess(const QString &home)
{
    qputenv("HOME", home.toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    auto paths = std::make_unique<LoaderPaths>(home);
    qputenv("TOLVAR_ARGS_FILE", paths->argumentsFile().toUtf8());
    return paths;
}

QString closedServiceUrl()
{
    // With no port given, the system picks a free one. The probe stops listening when it goes out
    // of scope, which leaves the port closed for the caller.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return QStringLiteral("http://127.0.0.1:9"); // the discard port; nothing serves it here
    return QStringLiteral("http://127.0.0.1:%1").arg(probe.serverPort());
}

bool startLoaderProcess(QProcess &loader, const QString &program, const LoaderPaths &paths,
                        const QStringList &arguments,
                        const QHash<QString, QString> &extraEnvironment)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", paths.home);
    environment.remove("XDG_CONFIG_HOME");
    environment.remove("XDG_DOCUMENTS_DIR");
#ifdef Q_OS_WIN
    // The Windows Qt has no offscreen platform (it is built without FreeType); the minimal one
    // draws with the system's fonts and shows nothing. A program of the Windows subsystem logs
    // to the debugger unless told to write to its standard error, which the test reads.
    environment.insert("QT_QPA_PLATFORM", "minimal:enable_fonts");
    environment.insert("QT_FORCE_STDERR_LOGGING", "1");
#else
    environment.insert("QT_QPA_PLATFORM", "offscreen");
#endif
    environment.insert("TOLVAR_ARGS_FILE", paths.argumentsFile());
    const QString service = ModuleService::current();
    environment.insert(LOADER_SERVICE_VARIABLE, service.isEmpty() ? closedServiceUrl() : service);
    for (auto it = extraEnvironment.cbegin(); it != extraEnvironment.cend(); ++it)
        environment.insert(it.key(), it.value());
    loader.setProcessEnvironment(environment);
    loader.setProcessChannelMode(QProcess::MergedChannels);
    loader.start(program, arguments);
    return loader.waitForStarted(PATIENCE_MS);
}

LoaderRunResult runLoaderProcess(const QString &program, const LoaderPaths &paths,
                                 const QStringList &arguments, int timeoutMs,
                                 const QHash<QString, QString> &extraEnvironment)
{
    QProcess loader;
    LoaderRunResult result;
    result.started = startLoaderProcess(loader, program, paths, arguments, extraEnvironment);
    if (!result.started)
        return result;
    QSignalSpy finished(&loader, &QProcess::finished);
    result.finished = finished.wait(timeoutMs);
    if (!result.finished) {
        loader.kill();
        loader.waitForFinished();
    }
    result.exitCode = loader.exitCode();
    result.exitStatus = loader.exitStatus();
    result.log = QString::fromUtf8(loader.readAll());
#ifdef Q_OS_WIN
    // Its standard error is in text mode there, which ends every line with a carriage return.
    result.log.replace(QLatin1String("\r\n"), QLatin1String("\n"));
#endif
    return result;
}

QByteArray recordingLauncherScript()
{
    // Writes to a temporary name and renames it, so that a reader waiting for the file to appear
    // never finds it half written. printf repeats its format for each argument, ending each with a
    // NUL.
    return "#!/bin/sh\n"
           "out=\"${TOLVAR_ARGS_FILE:?}\"\n"
           "printf '%s\\0' \"$@\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
}

TestZipEntry recordingLauncherEntry()
{
#ifdef Q_OS_WIN
    QFile program(QStringLiteral(TOLVAR_RECORDING_LAUNCHER));
    if (!program.open(QIODevice::ReadOnly))
        qFatal("cannot read the recording launcher %s", qUtf8Printable(program.fileName()));
    TestZipEntry entry{"winx64/bin/tolvar.exe", program.readAll()};
#else
    TestZipEntry entry{"winx64/bin/tolvar", recordingLauncherScript()};
#endif
    entry.permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return entry;
}

QByteArray installerStandIn()
{
#ifdef Q_OS_WIN
    QFile program(QStringLiteral(TOLVAR_INSTALLER_STANDIN));
    if (!program.open(QIODevice::ReadOnly))
        qFatal("cannot read the installer stand-in %s", qUtf8Printable(program.fileName()));
    return program.readAll();
#else
    return "#!/bin/sh\ntouch \"$TOLVAR_INSTALLER_RAN\"\n";
#endif
}

bool installRecordingLauncher(const LoaderPaths &paths)
{
    const TestZipEntry entry = recordingLauncherEntry();
    const QString path = paths.userModulePath + '/' + entry.name;
    return writeWholeFile(path, entry.data) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

const QStringList MODULE_FOLDERS{"winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"};

bool installModules(const LoaderPaths &paths, const QStringList &keys, const QString &ledger,
                    bool withLauncher)
{
    for (const QString &key : keys) {
        if (!writeWholeFile(paths.userModulePath + '/' + key + "/data.txt", "installed"))
            return false;
    }
    return (!withLauncher || installRecordingLauncher(paths)) &&
           writeWholeFile(paths.ledgerPath(), ledger.toUtf8());
}

QStringList waitForLaunchedArguments(const QString &file, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!QFileInfo::exists(file) && !deadline.hasExpired())
        QThread::msleep(20);
    // If the file has not appeared by the deadline, opening it fails and the list comes back
    // empty.
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    // "a", NUL, "b", NUL splits into "a", "b" and an empty piece, of which the first two are kept.
    // Empty arguments in between survive.
    const QList<QByteArray> parts = in.readAll().split('\0');
    for (int i = 0; i + 1 < parts.size(); ++i) // the last piece follows the final NUL
        arguments.append(QString::fromUtf8(parts.at(i)));
    return arguments;
}

QStringList expectedLaunchArguments(const LoaderPaths &paths, const QString &appDirPath,
                                    const QStringList &loaderArguments)
{
    const QString m = paths.userModulePath;
    // The order counts, because the names are joined into one class path string that is compared
    // as a whole.
    const QStringList libraries = {
        "libXAWT15008144.dll", "libXCLD15008144.dll", "libXCP215008144.dll", "libXCP315008144.dll",
        "libXCRB15008144.dll", "libXDNS15008144.dll", "libXEND15008144.dll", "libXFXB15008144.dll",
        "libXFXW15008144.dll", "libXJFX15008144.dll", "libXJXB15008144.dll", "libXKRN15008144.dll",
        "libXL5515008144.dll", "libXL5615008144.dll", "libXLCH15008144.dll", "libXLDB15008144.dll",
        "libXLEC15008144.dll", "libXJCE15008144.dll"};
    QStringList classPath;
    for (const QString &library : libraries)
        classPath.append(m + "/jetrt/" + library);
    // Each argument is followed by a space, the last one too: "a" and "b" give "a b ", and no
    // arguments give an empty part between two "<p>" marks.
    QString passed;
    for (const QString &argument : loaderArguments)
        passed += argument + ' ';
    return {"-Xmx4g",
            "-javaagent:" + m + "/jetrt/libSJTS15008144.dll",
            "-Dfile.encoding=UTF-8",
            "-classpath",
            classPath.join(';'),
            "com.brelvank.swttolvar.Tolvar",
            appDirPath + "<p>" + paths.userDataPath + "<p>" + passed + "<p>winx64"};
}

QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    // Cuts off the folder and the slash after it: "/t/a/b" below "/t" becomes "a/b". `folder` must
    // therefore come without a trailing slash.
    while (it.hasNext())
        files.append(it.next().mid(folder.size() + 1));
    files.sort();
    return files;
}

QString readWholeFile(const QString &path)
{
    // In text mode: the loader writes its text files (ledger, marker) so, with Windows' line
    // ends there, which are read back as the line feeds the tests compare with.
    QFile file(path);
    return file.open(QIODevice::ReadOnly | QIODevice::Text) ? QString::fromUtf8(file.readAll())
                                                            : QString();
}

QHash<QString, QString> ledgerVersions(const QString &ledger)
{
    QHash<QString, QString> versions;
    for (const QString &line : ledger.split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(',');
        // The first field is the key and the second the version; further fields are ignored.
        // value() gives an empty string for a missing field, and a later line with the same key
        // replaces the earlier one.
        versions.insert(fields.value(0), fields.value(1));
    }
    return versions;
}
