/*
 * Runs a loader process in a home folder of its own and reads back what it left: its log, its
 * files, its ledger and the arguments it started the launcher with. The launcher is a shell script
 * that writes its arguments to a file named by an environment variable; startLoaderProcess sets
 * that variable and waitForLaunchedArguments reads the file. The expected arguments are built here
 * independently, for tests to compare with.
 */
#include "loaderfixture.h"

#include "moduleservice.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>

LoaderPaths::LoaderPaths(const QString &home)
    : home(home)
    , userDataPath(home + "/Documents/Tolvar")
    , userModulePath(home + "/Documents/Tolvar/assets")
    , downloadPath(home + "/Downloads")
{}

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
    // Qt looks up the documents and download folders through the XDG configuration, so an
    // inherited setting could lead the loader out of `paths.home`.
    environment.remove("XDG_CONFIG_HOME");
    environment.remove("XDG_DOCUMENTS_DIR");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("TOLVAR_ARGS_FILE", paths.argumentsFile());
    const QString service = ModuleService::current();
    environment.insert(LOADER_SERVICE_VARIABLE, service.isEmpty() ? closedServiceUrl() : service);
    // Added last, so that the caller's values replace those set above, the service address
    // included.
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
        // The wait after the kill lets the process end before its exit code and remaining output
        // are read.
        loader.kill();
        loader.waitForFinished();
    }
    result.exitCode = loader.exitCode();
    result.exitStatus = loader.exitStatus();
    result.log = QString::fromUtf8(loader.readAll());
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
    TestZipEntry entry{"winx64/bin/tolvar", recordingLauncherScript()};
    // Without the execute bits the unpacked script could not be started.
    entry.permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return entry;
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
    QFile file(path);
    // A file that cannot be opened reads as an empty string, just as an empty file does.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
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
