#include "filetree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>
#endif

namespace FileTree {

namespace {

#ifdef Q_OS_WIN
std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()).toStdWString();
}

// A link as the system sees it at the name itself: a reparse point of the symbolic link or
// junction kind (Qt names either a link; a shortcut is a plain file).
bool linkStandsAt(const std::wstring &link)
{
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(link.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// The mount-point form of a reparse buffer, which the MinGW-w64 headers leave to the driver kit.
struct MountPointReparseBuffer
{
    DWORD ReparseTag;
    WORD ReparseDataLength;
    WORD Reserved;
    WORD SubstituteNameOffset;
    WORD SubstituteNameLength;
    WORD PrintNameOffset;
    WORD PrintNameLength;
    WCHAR PathBuffer[1];
};

// A junction: an empty folder made a reparse point that names `target`, which any user may
// make, unlike a symbolic link.
bool makeJunction(const std::wstring &target, const std::wstring &link)
{
    if (!CreateDirectoryW(link.c_str(), nullptr))
        return false;
    const std::wstring substitute = L"\\??\\" + target;
    const size_t pathBytes = (substitute.size() + 1 + target.size() + 1) * sizeof(WCHAR);
    const size_t size = offsetof(MountPointReparseBuffer, PathBuffer) + pathBytes;
    std::vector<char> buffer(size, 0);
    auto *reparse = reinterpret_cast<MountPointReparseBuffer *>(buffer.data());
    reparse->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    reparse->ReparseDataLength =
        WORD(size - offsetof(MountPointReparseBuffer, SubstituteNameOffset));
    reparse->SubstituteNameLength = WORD(substitute.size() * sizeof(WCHAR));
    reparse->PrintNameOffset = WORD((substitute.size() + 1) * sizeof(WCHAR));
    reparse->PrintNameLength = WORD(target.size() * sizeof(WCHAR));
    std::memcpy(reparse->PathBuffer, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(reparse->PathBuffer + substitute.size() + 1, target.c_str(),
                (target.size() + 1) * sizeof(WCHAR));
    const HANDLE folder =
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    bool made = false;
    if (folder != INVALID_HANDLE_VALUE) {
        DWORD returned = 0;
        made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(size), nullptr,
                               0, &returned, nullptr);
        CloseHandle(folder);
    }
    if (!made)
        RemoveDirectoryW(link.c_str());
    return made;
}
#endif

// The test row in which plantLink last failed.
QString &rowWithoutLink()
{
    static QString row;
    return row;
}

QString currentRow()
{
    return QString::fromUtf8(QTest::currentTestFunction()) + QLatin1Char('/') +
           QString::fromUtf8(QTest::currentDataTag());
}

bool makeLink(const QString &target, const QString &link)
{
#ifdef Q_OS_WIN
    const std::wstring to = nativePath(target);
    const std::wstring at = nativePath(link);
    const bool folder = QFileInfo(target).isDir();
    // Unprivileged where Windows' developer mode allows it.
    const DWORD flags =
        (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(at.c_str(), to.c_str(), flags) && linkStandsAt(at))
        return true;
    return folder && makeJunction(to, at) && linkStandsAt(at);
#else
    return QFile::link(target, link);
#endif
}

} // namespace

bool plantLink(const QString &target, const QString &link)
{
    if (makeLink(target, link))
        return true;
    rowWithoutLink() = currentRow();
    return false;
}

bool rowLacksLink()
{
    return !rowWithoutLink().isEmpty() && rowWithoutLink() == currentRow();
}

bool copy(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    QDirIterator walk(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString target = to + QLatin1Char('/') + source.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            if (!plantLink(info.symLinkTarget(), target))
                return false;
        } else if (info.isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(info.filePath(), target) ||
                   !QFile::setPermissions(target, info.permissions())) {
            return false;
        }
    }
    return true;
}

QMap<QString, QString> snapshot(const QString &root)
{
    QMap<QString, QString> entries;
    const QDir base(root);
    QDirIterator walk(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString permissions = QString::number(int(info.permissions()), 16);
        QString description;
        if (info.isSymLink() || info.isJunction()) {
            description = QStringLiteral("link -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            description = QStringLiteral("folder ") + permissions;
        } else {
            QFile file(info.filePath());
            QCryptographicHash hash(QCryptographicHash::Sha256);
            if (file.open(QIODevice::ReadOnly))
                hash.addData(&file);
            description = QStringLiteral("file %1 %2 %3")
                              .arg(permissions)
                              .arg(info.size())
                              .arg(QString::fromLatin1(hash.result().toHex()));
        }
        entries.insert(base.relativeFilePath(info.filePath()), description);
    }
    return entries;
}

} // namespace FileTree
