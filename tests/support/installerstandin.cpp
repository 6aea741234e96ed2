// A Windows program that stands in for a downloaded installer: started, it waits until the file
// named by TOLVAR_STANDIN_RELEASE exists, then writes the number of arguments it was given, and
// a line end, into the file named by TOLVAR_STANDIN_REPORT. It gives up after two minutes, so
// that a test that fails never leaves it behind. The Linux tests use a shell script instead.
#include <windows.h>

#include <cstdio>
#include <iterator>
#include <string>

namespace {

std::wstring variable(const wchar_t *name)
{
    wchar_t value[32768];
    const DWORD length = GetEnvironmentVariableW(name, value, DWORD(std::size(value)));
    return length > 0 && length < std::size(value) ? std::wstring(value, length) : std::wstring();
}

} // namespace

int wmain(int argc, wchar_t **)
{
    const std::wstring release = variable(L"TOLVAR_STANDIN_RELEASE");
    const std::wstring report = variable(L"TOLVAR_STANDIN_REPORT");
    if (release.empty() || report.empty())
        return 2;
    for (int waited = 0; GetFileAttributesW(release.c_str()) == INVALID_FILE_ATTRIBUTES;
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
        return 1;
    DWORD written = 0;
    const bool ok = WriteFile(out, line, DWORD(size), &written, nullptr) && int(written) == size;
    CloseHandle(out);
    return ok ? 0 : 1;
}
