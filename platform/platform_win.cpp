#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <string>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

// Not in every MinGW-w64 header set.
#ifndef ERROR_ELEVATION_REQUIRED
#define ERROR_ELEVATION_REQUIRED 740L
#endif

namespace {

// Wide, native and in the "\\?\" form for absolute paths, so that neither a code page nor the
// old 260-character limit comes between a path and the file system.
std::wstring fileSystemPath(const QString &path)
{
    QString native = QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (native.startsWith(QLatin1String("\\\\?\\")))
        return native.toStdWString();
    if (native.startsWith(QLatin1String("\\\\")))
        native = QLatin1String("\\\\?\\UNC\\") + native.mid(2);
    else
        native = QLatin1String("\\\\?\\") + native;
    return native.toStdWString();
}

} // namespace

Attempt makeDownloadedProgramStartable(const QString &programPath)
{
    // A saved ".exe" is startable as it is.
    if (QFile::exists(programPath))
        return Attempt::success();
    return Attempt::failure(QStringLiteral("\"%1\" does not exist").arg(programPath));
}

quint64 processStartStamp(qint64 pid)
{
    if (pid <= 0)
        return 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return 0;
    quint64 stamp = 0;
    DWORD exitCode = 0;
    FILETIME created, exited, kernel, user;
    // An ended process whose handle someone still holds keeps its id: it counts as gone.
    if (GetExitCodeProcess(process, &exitCode) && exitCode == STILL_ACTIVE &&
        GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        stamp = (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
    CloseHandle(process);
    return stamp;
}

namespace {

// An installer that asks for administrator rights starts only through the shell, which shows
// Windows' consent prompt first; CreateProcessW refuses it.
bool startElevated(const QString &program, const std::wstring &applicationName,
                   const QStringList &arguments, qint64 *pid, QString *error)
{
    const std::wstring file = applicationName.empty()
                                  ? QDir::toNativeSeparators(program).toStdWString()
                                  : applicationName;
    // The arguments as the command line has them after the quoted program and its space.
    const std::wstring parameters =
        windowsCommandLine(program, arguments).mid(program.size() + 3).toStdWString();
    SHELLEXECUTEINFOW info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        if (error)
            *error = qt_error_string(int(GetLastError()));
        return false;
    }
    if (info.hProcess) {
        if (pid)
            *pid = qint64(GetProcessId(info.hProcess));
        CloseHandle(info.hProcess);
    }
    return true;
}

} // namespace

bool startDetachedProgram(const QString &program, const QStringList &arguments, qint64 *pid,
                          QString *error)
{
    // Windows adds ".exe" to a program named without extension. Done here, by the same rule,
    // so that a file of the bare name beside it (a Unix script in a module made for both
    // systems) is never started instead, as Wine would; the program still sees itself named
    // as the caller named it. Anything else is left for Windows to find from the command line.
    std::wstring applicationName;
    const QString withExtension = program + QStringLiteral(".exe");
    if (QFileInfo(program).suffix().isEmpty() && QFileInfo(withExtension).isFile())
        applicationName = QDir::toNativeSeparators(withExtension).toStdWString();
    std::wstring commandLine = windowsCommandLine(program, arguments).toStdWString();
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started;
    ZeroMemory(&started, sizeof(started));
    // A group of its own, so that nothing aimed at the loader's group reaches it, and no
    // console window for a console program: the application shows its own windows.
    const DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(applicationName.empty() ? nullptr : applicationName.c_str(),
                        commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &started)) {
        const DWORD code = GetLastError();
        if (code == ERROR_ELEVATION_REQUIRED)
            return startElevated(program, applicationName, arguments, pid, error);
        if (error)
            *error = qt_error_string(int(code));
        return false;
    }
    if (pid)
        *pid = qint64(started.dwProcessId);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

FileMove moveFileReplacing(const QString &from, const QString &to)
{
    FileMove move;
    const std::wstring source = fileSystemPath(from);
    const std::wstring target = fileSystemPath(to);
    // Replacing applies to files; a folder moves to a name that is free.
    const DWORD attributes = GetFileAttributesW(source.c_str());
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (MoveFileExW(source.c_str(), target.c_str(), folder ? 0 : MOVEFILE_REPLACE_EXISTING)) {
        move.ok = true;
        return move;
    }
    const DWORD code = GetLastError();
    // The C++ library folds these into "permission denied"; they mean another process has the
    // file open (the running application, a virus scanner), which passes.
    move.inUse = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    move.error = qt_error_string(int(code));
    return move;
}

bool openSharedForAppend(QFile &file, const QString &path)
{
    // Append access alone: every write lands at the end, whoever else writes the file.
    HANDLE handle = CreateFileW(fileSystemPath(path).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const int descriptor = _open_osfhandle(intptr_t(handle), _O_APPEND | _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(handle);
        return false;
    }
    if (file.open(descriptor, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                  QFileDevice::AutoCloseHandle))
        return true;
    _close(descriptor);
    return false;
}

QString privateLocalSocketName(const QString &baseName)
{
    return baseName;
}

void allowOtherProcessToTakeForeground()
{
    AllowSetForegroundWindow(ASFW_ANY);
}

qsizetype fileNameLength(const QString &name)
{
    return name.size();
}

bool refreshFileTime(const QString &path)
{
    // Times are attributes: asking for them alone passes the sharing mode of the lock, which
    // lets nobody else write the file.
    HANDLE handle = CreateFileW(fileSystemPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const bool refreshed = SetFileTime(handle, nullptr, nullptr, &now) != 0;
    CloseHandle(handle);
    return refreshed;
}

bool syncFileToDisk(QFile &file)
{
    return file.isOpen() && _commit(file.handle()) == 0;
}
