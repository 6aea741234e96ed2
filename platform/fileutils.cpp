#include "fileutils.h"

#include "filelinks.h"
#include "logcategories.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>
#include <QStringList>
#include <QTextStream>

bool ensureDirectoryExists(const QString &path)
{
    if (QDir(path).exists())
        return true;
    return QDir().mkpath(path);
}

bool copyDirectoryWithIterator(const QString &source, const QString &target, bool overwrite)
{
    if (!ensureDirectoryExists(target))
        return false;

    const QDir sourceDir(source);
    bool allCopied = true;
    // Without QDir::Hidden and QDir::System the iterator passes over hidden entries, and
    // without FollowSymlinks it does not descend into linked folders.
    QDirIterator it(source, QDir::AllEntries | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString sourcePath = it.next();
        const QFileInfo info = it.fileInfo();
        const QString targetPath =
            target + QLatin1Char('/') + sourceDir.relativeFilePath(sourcePath);

        if (info.isDir()) {
            // A folder that cannot be made shows up as failed copies of the files inside it.
            QDir().mkpath(targetPath);
            continue;
        }
        if (!info.isFile())
            continue;

        bool copied = true;
        if (!QFileInfo::exists(targetPath)) {
            copied = QFile::copy(sourcePath, targetPath);
        } else if (overwrite) {
            copied = QFile::remove(targetPath) && QFile::copy(sourcePath, targetPath);
        }
        if (!copied) {
            qCWarning(lcInstall) << "拷贝失败:" << sourcePath;
            allCopied = false;
        }
    }
    return allCopied;
}

QString readTextFileToString(const QString &path)
{
    return readTextFileToString(path, -1);
}

QString readTextFileToString(const QString &path, qint64 maximumBytes, bool *cut)
{
    if (cut)
        *cut = false;
    // Not Qt's text mode: it drops every CR, a lone one too, which the ledger counts as a line
    // break. Only CR LF becomes LF, as a Windows text-mode read gives it.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QByteArray bytes = maximumBytes < 0 ? file.readAll() : file.read(maximumBytes + 1);
    if (maximumBytes >= 0 && bytes.size() > maximumBytes) {
        bytes.truncate(maximumBytes);
        if (cut)
            *cut = true;
    }
    QTextStream in(&bytes, QIODevice::ReadOnly);
    in.setEncoding(QStringConverter::Utf8);
    in.setAutoDetectUnicode(true);
    QString text = in.readAll();
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return text;
}

bool saveTextFile(const QString &path, const QString &text)
{
    // The ledger and the start-failure marker pass through here: writing into a temporary file
    // that replaces the old one only when complete means a crash, a kill or a full disk leaves
    // the previous content instead of a torn file. QSaveFile writes through a link to what it
    // points at; a link planted at the file's place goes first.
    QSaveFile file(path);
    if (FileLinks::openSaveFile(file, QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&file);
        out.setEncoding(QStringConverter::Utf8);
        out.setGenerateByteOrderMark(false);
        out << text;
        out.flush();
        // Short texts stay in the device's buffer until the end, and commit() in this Qt
        // version ignores a failure of that last write (a full disk), renaming a torn file
        // over the old one. Writing the buffer out here makes the failure visible in time.
        if (out.status() != QTextStream::Ok || !file.flush())
            file.cancelWriting();
        if (file.commit())
            return true;
    }
    qCWarning(lcInstall) << "无法打开文件:" << path;
    return false;
}

bool fileHoldsText(const QString &path, const QString &text)
{
    QByteArray expected = text.toUtf8();
#ifdef Q_OS_WIN
    // saveTextFile writes in text mode, which gives every line feed a carriage return.
    expected.replace("\n", "\r\n");
#endif
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // One byte more than expected tells a longer file from an equal one without reading it all.
    return file.read(expected.size() + 1) == expected;
}

void updateAllFilesTime(const QString &folder, const QDateTime &time)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        qCWarning(lcInstall) << "目录不存在:" << folder;
        return;
    }
    const QStringList names = dir.entryList(QDir::Files, QDir::Unsorted);
    for (const QString &name : names) {
        QFile file(folder + QLatin1Char('/') + name);
        // Read-write without truncation: the file must be open for writing to change its time,
        // but its content stays as it is, and a file removed since the listing is not recreated.
        // A link among the module's files would carry the time to what it points at.
        if (!FileLinks::openNotThroughLink(file, QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
            qCWarning(lcInstall) << "无法打开文件:" << name;
            continue;
        }
        if (!file.setFileTime(time, QFileDevice::FileModificationTime))
            qCWarning(lcInstall) << "更新失败:" << name;
    }
}

bool hasRoomFor(const QString &folder, quint64 declaredBytes, quint64 *needed, qint64 *available)
{
    // Room left free on top of the declared sizes: file-system blocks, folders and the journal.
    constexpr quint64 marginBytes = 4 * 1024 * 1024;
    constexpr quint64 marginDivisor = 16;
    *needed = declaredBytes + declaredBytes / marginDivisor + marginBytes;
    const QStorageInfo storage(folder);
    *available = storage.isValid() ? storage.bytesAvailable() : -1;
    return *available < 0 || *needed <= quint64(*available);
}
