// The installer a test package carries on Windows, doing what the tests' shell scripts do
// elsewhere: it writes the number of arguments it was given, and a line end, into the file that
// $TOLVAR_INSTALLER_RAN names, so that the test sees it was started and how. When
// $TOLVAR_STANDIN_RELEASE names a file it first waits until that file exists, so that it is
// still running while the test looks at its starter; it gives up after two minutes, so that a
// test that fails never leaves it behind. Built like the recording launcher: MinGW-w64 alone,
// linked statically, one file, a program of the Windows subsystem as installers are.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring variable(const wchar_t *name)
{
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, &value[0], DWORD(value.size()));
    if (length == 0 || length >= value.size())
        return {};
    value.resize(length);
    return value;
}

} // namespace

int wmain(int argc, wchar_t **)
{
    const std::wstring report = variable(L"TOLVAR_INSTALLER_RAN");
    if (report.empty())
        return 2;
    const std::wstring release = variable(L"TOLVAR_STANDIN_RELEASE");
    for (int waited = 0;
         !release.empty() && GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES;
         waited += 50) {
        if (waited >= 120000)
            return 1;
        Sleep(50);
    }
    char line[16];
    const int size = std::snprintf(line, sizeof(line), "%d\n", argc - 1);
    const HANDLE out = CreateFileW(report.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return 3;
    DWORD written = 0;
    const bool ok = WriteFile(out, line, DWORD(size), &written, nullptr) && int(written) == size;
    CloseHandle(out);
    return ok ? 0 : 1;
}
