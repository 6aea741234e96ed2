// The installer a test package carries on Windows, doing what the shell script of
// loaderfixture.cpp does elsewhere: it creates the file that $TOLVAR_INSTALLER_RAN names, so
// that the test sees it was started. Built like the recording launcher: MinGW-w64 alone,
// linked statically, one file.
#include <windows.h>

#include <string>

int wmain()
{
    std::wstring path(32768, L'\0');
    const DWORD length =
        GetEnvironmentVariableW(L"TOLVAR_INSTALLER_RAN", &path[0], DWORD(path.size()));
    if (length == 0 || length >= path.size())
        return 2;
    path.resize(length);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 3;
    CloseHandle(file);
    return 0;
}
