/*
 * Moves the user's home for the lifetime of one object: the constructor saves the present setting
 * and writes the new one, and the destructor puts the old one back. On Windows the setting lies in
 * the current user's registry, so other programs of that user see it too, and it stays if the
 * process ends without running the destructor. Elsewhere it is HOME in this process, which
 * children started later inherit by default. Objects that overlap have to end in reverse order, as
 * each restores what it found.
 */
#include "testhome.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <windows.h>

#include <string>

namespace {

// Where Windows keeps the user's folders; the documents folder is the value "Personal". Set
// here directly: Wine 8 implements neither SHSetKnownFolderPath nor SHSetFolderPathW, which
// write this same value, and reads it whenever a program asks for the folder.
const wchar_t USER_FOLDERS[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const wchar_t DOCUMENTS[] = L"Personal";

} // namespace

TestHome::TestHome(const QString &home)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, USER_FOLDERS, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        error = QStringLiteral("cannot open the user's folder settings");
        return;
    }
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer this query reports only the type and the size in bytes; the next one
    // fetches the text.
    if (RegQueryValueExW(key, DOCUMENTS, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One character more than stored, because a registry string may lack its closing NUL: 20
        // bytes give 11 characters, the last one zero.
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        size = DWORD(value.size() * sizeof(wchar_t));
        if (RegQueryValueExW(key, DOCUMENTS, nullptr, &type, reinterpret_cast<BYTE *>(&value[0]),
                             &size) == ERROR_SUCCESS) {
            previousDocuments = QString::fromWCharArray(value.c_str());
            // A REG_EXPAND_SZ text put back as REG_SZ would no longer have its %variables%
            // expanded.
            previousType = type;
        }
    }
    const std::wstring path =
        QDir::toNativeSeparators(home + QStringLiteral("/Documents")).toStdWString();
    // The size is in bytes and counts the closing NUL: 10 characters take 22.
    if (RegSetValueExW(key, DOCUMENTS, 0, REG_SZ, reinterpret_cast<const BYTE *>(path.c_str()),
                       DWORD((path.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        error = QStringLiteral("cannot move the user's documents folder to ") + home;
    else
        moved = true;
    RegCloseKey(key);
}

TestHome::~TestHome()
{
    if (!moved)
        return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, USER_FOLDERS, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return;
    // No value was saved, so the one written by the constructor is deleted.
    if (previousType == 0) {
        RegDeleteValueW(key, DOCUMENTS);
    } else {
        const std::wstring value = previousDocuments.toStdWString();
        RegSetValueExW(key, DOCUMENTS, 0, previousType,
                       reinterpret_cast<const BYTE *>(value.c_str()),
                       DWORD((value.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

#else

// hadHome is kept apart because qgetenv() gives empty bytes for an unset HOME and for an empty one
// alike.
TestHome::TestHome(const QString &home)
    : previousHome(qgetenv("HOME"))
    , hadHome(qEnvironmentVariableIsSet("HOME"))
{
    qputenv("HOME", QFile::encodeName(home));
}

TestHome::~TestHome()
{
    if (hadHome)
        qputenv("HOME", previousHome);
    else
        qunsetenv("HOME");
}

#endif
