#include "FileLinks.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStringList>

namespace FileLinks {

namespace {

// Whether anything, a dangling link included, has the name.
bool taken(const QFileInfo &info)
{
    return info.exists() || isLink(info);
}

// A link to a folder is removed like an empty folder on Windows and like a file elsewhere;
// neither call follows it.
bool removeLinkItself(const QString &path)
{
    return QFile::remove(path) || QDir().rmdir(path);
}

// A read-only file cannot be deleted on Windows until it may be written.
bool removeFile(const QString &path)
{
    if (QFile::remove(path))
        return true;
    const QFile::Permissions permissions = QFile::permissions(path);
    return !(permissions & QFile::WriteUser) &&
           QFile::setPermissions(path, permissions | QFile::WriteUser) && QFile::remove(path);
}

} // namespace

bool isLink(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

bool removeLink(const QString &path)
{
    if (!isLink(QFileInfo(path)))
        return true;
    if (removeLinkItself(path)) {
        qWarning() << "移除外来链接" << path;
        return true;
    }
    qWarning() << "无法移除外来链接" << path;
    return false;
}

bool removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (isLink(info))
        return removeLink(path);
    if (!info.isDir())
        return !taken(info) || removeFile(path);
    bool removed = true;
    const QStringList names =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        removed = removeTree(path + QLatin1Char('/') + name) && removed;
    return removed && QDir().rmdir(path);
}

} // namespace FileLinks
