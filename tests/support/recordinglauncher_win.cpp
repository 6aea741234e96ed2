// The recording launcher of the tests' platform module on Windows, bin/tolvar.exe, doing what
// the shell script of loaderfixture.cpp does elsewhere: it writes the arguments it was started
// with (the program itself left out), each in UTF-8 and followed by a NUL, to a file beside
// $TOLVAR_ARGS_FILE and then renames it there, so that a reader never sees half of them. The
// arguments are split from the command line by Windows' own rules (CommandLineToArgvW), as the
// real application would receive them. With $TOLVAR_LAUNCHER_STAYS set it then keeps running
// for a minute, as an application that has come up does.
//
// Built with the MinGW-w64 compilers alone and linked statically: a package carries it as one
// file, with no DLL beside it.
#include <windows.h>

#include <shellapi.h>

#include <string>

int wmain()
{
    std::wstring out(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"TOLVAR_ARGS_FILE", &out[0], DWORD(out.size()));
    if (length == 0 || length >= out.size())
        return 2;
    out.resize(length);

    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments)
        return 3;
    std::string recorded;
    for (int i = 1; i < count; ++i) {
        // The converted size counts the closing NUL, which is the separator the record wants.
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, nullptr, 0, nullptr, nullptr);
        if (size <= 0)
            return 3;
        const size_t at = recorded.size();
        recorded.resize(at + size_t(size));
        WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, &recorded[at], size, nullptr, nullptr);
    }
    LocalFree(arguments);

    const std::wstring partial = out + L".tmp";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD written = 0;
    const bool whole =
        WriteFile(file, recorded.data(), DWORD(recorded.size()), &written, nullptr) &&
        written == recorded.size();
    CloseHandle(file);
    if (!whole || !MoveFileExW(partial.c_str(), out.c_str(), MOVEFILE_REPLACE_EXISTING))
        return 5;
    if (GetEnvironmentVariableW(L"TOLVAR_LAUNCHER_STAYS", nullptr, 0) != 0)
        Sleep(60 * 1000);
    return 0;
}
