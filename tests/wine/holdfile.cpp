// A Windows program that holds a file the way a running application or a virus scanner does:
// open, with no sharing at all, so that no other process can move, replace or delete it.
//
//   holdfile.exe <file> <held marker> <release marker>
//
// Once the file is open it creates <held marker>; it lets go when <release marker> exists, or
// after two minutes at the latest, so that a test that fails never leaves it behind.
#include <windows.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc != 4)
        return 2;
    HANDLE held = CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE)
        return 1;
    HANDLE marker = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker != INVALID_HANDLE_VALUE)
        CloseHandle(marker);
    for (int waited = 0; waited < 120000; waited += 50) {
        if (GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES)
            break;
        Sleep(50);
    }
    CloseHandle(held);
    return 0;
}
