#include "filelinks.h"

#include "logcategories.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStringList>

#include <utility>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

void logRefusal(const QString &path)
{
    qCWarning(lcInstall) << "拒绝经由外来链接打开" << path;
}

#ifdef Q_OS_LINUX
// The descriptor, opened without following a link at the last step of `path`, that the open
// through Qt must meet; -1 (errno set) when it cannot be opened, a link included.
int openWithoutFollowing(const QString &path, QIODevice::OpenMode mode)
{
    const bool writing = mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::NewOnly);
    // Not blocking: a pipe planted at the name must not hold the open until a writer comes.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (writing ? O_WRONLY : O_RDONLY);
    if (writing && !(mode & QIODevice::ExistingOnly))
        flags |= O_CREAT;
    if (mode & QIODevice::NewOnly)
        flags |= O_EXCL;
    return ::open(QFile::encodeName(path).constData(), flags, 0666);
}

// The file Qt has open is the one the descriptor holds, a file of its own.
bool sameFile(int descriptor, int opened, bool writing)
{
    struct stat probed;
    struct stat held;
    return ::fstat(descriptor, &probed) == 0 && ::fstat(opened, &held) == 0 &&
           S_ISREG(probed.st_mode) && probed.st_dev == held.st_dev &&
           probed.st_ino == held.st_ino && (!writing || probed.st_nlink == 1);
}

// Where the open descriptor's file lies, as the system names it: a file made without a name
// (O_TMPFILE, which QSaveFile uses where it can) shows as "#<number> (deleted)" in its folder.
QString openedPath(int descriptor)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(descriptor));
}
#endif

} // namespace

bool isLink(const QFileInfo &info)
{
    // Not isSymLink(): on Windows that also names a ".lnk" shortcut, a plain file nothing
    // follows, which a module may well ship.
    return info.isSymbolicLink() || info.isJunction();
}

Attempt removeLink(const QString &path)
{
    if (!isLink(QFileInfo(path)))
        return Attempt::success();
    if (removeLinkItself(path)) {
        qCWarning(lcInstall) << "移除外来链接" << path;
        return Attempt::success();
    }
    qCWarning(lcInstall) << "无法移除外来链接" << path;
    return Attempt::failure(QStringLiteral("cannot remove the link \"%1\"").arg(path));
}

Attempt removeTree(const QString &path)
{
    const QFileInfo info(path);
    if (isLink(info))
        return removeLink(path);
    if (!info.isDir()) {
        if (!taken(info) || removeFile(path))
            return Attempt::success();
        return Attempt::failure(QStringLiteral("cannot remove \"%1\"").arg(path));
    }
    // Everything that can go goes; the first that stays is the reason.
    Attempt removed = Attempt::success();
    const QStringList names =
        QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        Attempt below = removeTree(path + QLatin1Char('/') + name);
        if (!below && removed)
            removed = std::move(below);
    }
    if (removed && !QDir().rmdir(path))
        return Attempt::failure(QStringLiteral("cannot remove the folder \"%1\"").arg(path));
    return removed;
}

bool openNotThroughLink(QFile &file, QIODevice::OpenMode mode)
{
    const QString path = file.fileName();
#ifdef Q_OS_LINUX
    const bool writing = mode & (QIODevice::WriteOnly | QIODevice::Append | QIODevice::NewOnly);
    // Qt cuts a file opened for writing alone; that waits until the file is known to be ours.
    const bool cut = (mode & QIODevice::Truncate) ||
                     ((mode & QIODevice::WriteOnly) &&
                      !(mode & (QIODevice::ReadOnly | QIODevice::Append | QIODevice::NewOnly)));
    const int descriptor = openWithoutFollowing(path, mode);
    if (descriptor < 0) {
        if (errno == ELOOP)
            logRefusal(path);
        return false;
    }
    QIODevice::OpenMode reopen =
        (mode & ~(QIODevice::Truncate | QIODevice::NewOnly)) | QIODevice::ExistingOnly;
    if (cut && !(mode & QIODevice::Append))
        reopen |= QIODevice::ReadOnly;
    const bool opened = file.open(reopen);
    const bool ours = opened && sameFile(descriptor, file.handle(), writing);
    ::close(descriptor);
    if (!ours) {
        if (opened) {
            file.close();
            logRefusal(path);
        }
        return false;
    }
    if (cut && !file.resize(0)) {
        file.close();
        return false;
    }
    return true;
#else
    // Windows follows a link only where its creator had the right to make one; what can be
    // checked without the system's own no-follow open is checked as late as possible.
    if (isLink(QFileInfo(path))) {
        logRefusal(path);
        return false;
    }
    return file.open(mode);
#endif
}

Attempt openSaveFile(QSaveFile &file, QIODevice::OpenMode mode)
{
    const QString path = file.fileName();
    if (Attempt unlinked = removeLink(path); !unlinked)
        return unlinked;
    if (!file.open(mode))
        return Attempt::failure(
            QStringLiteral("cannot open \"%1\": %2").arg(path, file.errorString()));
    // QSaveFile resolves a link at its name when it opens and would replace the link's target
    // on commit: its temporary file lies beside that target, named after it unless it has no
    // name yet. A link that points beside the name is still seen at the name afterwards.
    // It follows what Qt calls a link, which on Windows takes in a ".lnk" shortcut as well.
    const QFileInfo opened(path);
    bool ours = !isLink(opened) && !opened.isSymLink();
#ifdef Q_OS_LINUX
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath() + QLatin1Char('/');
    const QString temporary = openedPath(file.handle());
    const QString name = temporary.mid(folder.size());
    ours =
        ours && temporary.startsWith(folder) && !name.contains(QLatin1Char('/')) &&
        (name.startsWith(info.fileName() + QLatin1Char('.')) || name.startsWith(QLatin1Char('#')));
#endif
    if (!ours) {
        file.cancelWriting();
        file.commit();
        logRefusal(path);
        return Attempt::failure(
            QStringLiteral("a link was planted at \"%1\" while it was opened").arg(path));
    }
    return Attempt::success();
}

} // namespace FileLinks
