#include "packagebuilder.h"

#include "entryname.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

namespace {

constexpr qint64 COPY_CHUNK = 256 * 1024;

QFile::Permissions unixPermissions(const QFileInfo &info)
{
    // The "User" flags describe the running user, not the file; only these travel in a ZIP.
    constexpr QFile::Permissions stored = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    return info.permissions() & stored;
}

} // namespace

// The absolute path stays right if the working directory changes later, and cleaning drops a
// trailing slash that would otherwise double the one added before each entry.
PackageBuilder::PackageBuilder(const QString &key, const QString &sourceDir)
    : key(key)
    , sourceDir(QDir::cleanPath(QDir(sourceDir).absolutePath()))
{}

QString PackageBuilder::problem()
{
    return collect() ? QString() : failure;
}

bool PackageBuilder::collect()
{
    if (collected)
        return failure.isEmpty();
    collected = true;

    const QFileInfo root(sourceDir);
    if (!root.exists()) {
        failure = QStringLiteral("the source folder \"%1\" does not exist").arg(sourceDir);
        return false;
    }
    if (!root.isDir()) {
        failure = QStringLiteral("the source \"%1\" is not a folder").arg(sourceDir);
        return false;
    }

    const QDir base(sourceDir);
    QDirIterator walk(sourceDir,
                      QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    int found = 0;
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            failure = QStringLiteral("\"%1\" is a symbolic link; a package holds only folders "
                                     "and regular files")
                          .arg(info.filePath());
            return false;
        }
        if (info.isDir()) {
            entries << relative + QLatin1Char('/');
        } else if (info.isFile()) {
            if (!info.isReadable()) {
                failure = QStringLiteral("cannot read \"%1\"").arg(info.filePath());
                return false;
            }
            entries << relative;
            ++found;
        } else {
            // On Windows a file written under a device name (aux, con, nul) or with a trailing dot
            // reads as the device or as a missing file: its name is what keeps it out.
            const EntryNameProblem name = entryNameProblem(entryName(relative));
            failure = name.isNone()
                          ? QStringLiteral("\"%1\" is neither a folder nor a regular file")
                                .arg(info.filePath())
                          : refusedNameText(relative, name);
            return false;
        }
    }
    if (found == 0) {
        // The loader takes an archive without files for a damaged one and keeps the old version.
        failure = QStringLiteral("the source folder \"%1\" holds no files").arg(sourceDir);
        return false;
    }
    entries.sort(Qt::CaseSensitive);
    // Every loader applies these rules to the package before it writes anything, on every
    // platform: a name it refuses would make the module uninstallable everywhere.
    EntryNameSet names;
    for (const QString &relative : std::as_const(entries)) {
        EntryNameProblem name = entryNameProblem(entryName(relative));
        if (name.isNone())
            name = names.add(entryName(relative));
        if (!name.isNone()) {
            failure = refusedNameText(relative, name);
            return false;
        }
    }
    return true;
}

QString PackageBuilder::refusedNameText(const QString &relative,
                                        const EntryNameProblem &problem) const
{
    return QStringLiteral("\"%1\" cannot be published, loaders refuse the package: %2")
        .arg(QDir::cleanPath(sourceDir + QLatin1Char('/') + relative), problem.reason);
}

QString PackageBuilder::entryName(const QString &relative) const
{
    return key + QLatin1Char('/') + relative;
}

bool PackageBuilder::write(QIODevice *device)
{
    if (!collect())
        return false;
    files = 0;
    bytes = 0;

    QuaZip zip(device);
    // The caller owns the device (a QSaveFile that it commits or discards), so QuaZip must not
    // close it.
    zip.setAutoClose(false);
    zip.setUtf8Enabled(true);
    if (!zip.open(QuaZip::mdCreate)) {
        failure = QStringLiteral("cannot start the archive (ZIP error %1)").arg(zip.getZipError());
        return false;
    }
    // The empty relative path stands for the source folder itself and gives the entry "KEY/",
    // ahead of everything else.
    bool ok = addFolder(zip, QString());
    for (const QString &relative : std::as_const(entries)) {
        if (!ok)
            break;
        ok =
            relative.endsWith(QLatin1Char('/')) ? addFolder(zip, relative) : addFile(zip, relative);
    }
    // Closing writes the archive's central directory, so an error can still appear here. After an
    // earlier failure the archive is closed all the same, but the first reason is kept.
    zip.close();
    if (ok && zip.getZipError() != ZIP_OK) {
        failure = QStringLiteral("cannot finish the archive (ZIP error %1)").arg(zip.getZipError());
        ok = false;
    }
    return ok;
}

bool PackageBuilder::addFolder(QuaZip &zip, const QString &relative)
{
    const QString path = relative.isEmpty() ? sourceDir : sourceDir + QLatin1Char('/') + relative;
    const QString name = entryName(relative); // ends with "/", which marks a folder entry
    QuaZipNewInfo info(name);
    info.setFileDateTime(path);
    info.setPermissions(unixPermissions(QFileInfo(path)));
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::WriteOnly, info)) {
        failure = QStringLiteral("cannot add the folder \"%1\" (ZIP error %2)")
                      .arg(name)
                      .arg(entry.getZipError());
        return false;
    }
    // Nothing is written between open() and close(): a folder entry carries only its name, time
    // and permissions.
    entry.close();
    if (entry.getZipError() != ZIP_OK) {
        failure = QStringLiteral("cannot add the folder \"%1\" (ZIP error %2)")
                      .arg(name)
                      .arg(entry.getZipError());
        return false;
    }
    return true;
}

bool PackageBuilder::addFile(QuaZip &zip, const QString &relative)
{
    const QString path = sourceDir + QLatin1Char('/') + relative;
    const QString name = entryName(relative);
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly)) {
        failure = QStringLiteral("cannot read \"%1\": %2").arg(path, source.errorString());
        return false;
    }
    QuaZipNewInfo info(name);
    info.setFileDateTime(path);
    info.setPermissions(unixPermissions(QFileInfo(path)));
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::WriteOnly, info)) {
        failure =
            QStringLiteral("cannot add \"%1\" (ZIP error %2)").arg(name).arg(entry.getZipError());
        return false;
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(COPY_CHUNK);
        if (chunk.isEmpty()) {
            if (source.error() == QFileDevice::NoError)
                break; // the file shrank while it was read; what was there is packed
            failure = QStringLiteral("cannot read \"%1\": %2").arg(path, source.errorString());
            entry.close();
            return false;
        }
        if (entry.write(chunk) != chunk.size()) {
            failure = QStringLiteral("cannot write \"%1\" into the archive: %2")
                          .arg(name, entry.errorString());
            entry.close();
            return false;
        }
        bytes += chunk.size();
    }
    entry.close();
    if (entry.getZipError() != ZIP_OK) {
        failure =
            QStringLiteral("cannot add \"%1\" (ZIP error %2)").arg(name).arg(entry.getZipError());
        return false;
    }
    ++files;
    return true;
}
