/*
 * Copies folder trees and describes them for comparison. Both functions walk the tree with the
 * same filters and ask whether an entry is a link before asking whether it is a folder, because
 * isDir() follows links and would take a linked folder for a real one.
 */
#include "filetree.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace FileTree {

// `to` may exist already, but a file in it with the name of a copied one ends the copy with false,
// as QFile::copy does not overwrite.
bool copy(const QString &from, const QString &to)
{
    if (!QDir().mkpath(to))
        return false;
    const QDir source(from);
    // QDir::System brings in broken links too. Without FollowSymlinks the walk does not descend
    // into linked folders.
    QDirIterator walk(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        walk.next();
        const QFileInfo info = walk.fileInfo();
        const QString target = to + QLatin1Char('/') + source.relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            if (!QFile::link(info.symLinkTarget(), target))
                return false;
        } else if (info.isDir()) {
            // Made explicitly so that empty folders are copied as well.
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
        // Qt's own flags in hex, not the Unix mode: read and write for owner and current user,
        // read for group and others gives 6644.
        const QString permissions = QString::number(int(info.permissions()), 16);
        QString description;
        if (info.isSymLink()) {
            description = QStringLiteral("link -> ") + info.symLinkTarget();
        } else if (info.isDir()) {
            // No size here, because a folder's size depends on the file system and not on its
            // content.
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
        // Relative keys let snapshots of trees at different places be compared.
        entries.insert(base.relativeFilePath(info.filePath()), description);
    }
    return entries;
}

} // namespace FileTree
