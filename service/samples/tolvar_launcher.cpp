// Stand-in for the application's native launcher on Windows, shipped in the sample platform
// module as bin/tolvar.exe beside the Unix script bin/tolvar, and doing what that script does.
// The loader starts it with the command line meant for the real application; this one only
// shows that command line, so whoever tries the loader sees the hand-over.
//
// It writes the program (as the command line names it) and then each argument, one per line,
// in UTF-8 with bare line feeds, to its standard output; when the environment variable
// TOLVAR_LAUNCH_LOG names a file, the same lines are appended to that file. The arguments are
// split from the command line by Windows' own rules (CommandLineToArgvW), so the log shows
// what the application would receive.
//
// Like a real application that has come up, it removes the loader's start-failure marker
// (run.locked in the user module folder, two levels above this file) first, so that whoever
// sees the command line knows the marker has gone.
//
// Built with the MinGW-w64 compilers alone: no Qt, no C++ runtime DLLs to ship with it.
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t *text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::string bytes(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], size, nullptr, nullptr);
    bytes.resize(size_t(size - 1));
    return bytes;
}

void writeAll(HANDLE file, const std::string &bytes)
{
    if (file == nullptr || file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
}

void removeStartFailureMarker()
{
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], DWORD(path.size()));
    if (length == 0 || length >= path.size())
        return;
    path.resize(length);
    // <module folder>/winx64/bin/tolvar.exe: two folders up from the program's own folder.
    for (int level = 0; level < 3; ++level) {
        const size_t separator = path.find_last_of(L"\\/");
        if (separator == std::wstring::npos)
            return;
        path.resize(separator);
    }
    DeleteFileW((path + L"\\run.locked").c_str());
}

} // namespace

int wmain()
{
    removeStartFailureMarker();

    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string lines;
    for (int i = 0; arguments && i < count; ++i)
        lines += utf8(arguments[i]) + '\n';
    LocalFree(arguments);

    writeAll(GetStdHandle(STD_OUTPUT_HANDLE),
             "tolvar sample launcher: started with this command line (program, then one argument "
             "per line):\n" +
                 lines);
    wchar_t logPath[32768];
    const DWORD length = GetEnvironmentVariableW(L"TOLVAR_LAUNCH_LOG", logPath, 32768);
    if (length > 0 && length < 32768) {
        HANDLE log = CreateFileW(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        writeAll(log, lines);
        if (log != INVALID_HANDLE_VALUE)
            CloseHandle(log);
    }
    return 0;
}
