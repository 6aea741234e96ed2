/*
 * Builds the paths and file names of a published folder by joining strings, and takes a full
 * package's name apart again to recover its version. Nothing here looks at the disk or checks a
 * key or name, so the caller must pass ones fit for a path.
 */
#include "publishedlayout.h"

namespace PublishedLayout {

QString appcastsDir(const QString &root)
{
    return root + QStringLiteral("/appcasts");
}

QString packagesDir(const QString &root)
{
    return root + QStringLiteral("/packages");
}

QString appcastPath(const QString &root, const QString &key)
{
    return appcastsDir(root) + QLatin1Char('/') + key + QStringLiteral(".json");
}

QString packageFileName(const QString &key, const QString &version)
{
    // The loader decides by the ".zip" suffix that a download is an archive to unpack.
    return key + QLatin1Char('-') + version + QStringLiteral(".zip");
}

QString deltaFileName(const QString &key, const QString &from, const QString &version)
{
    return key + QLatin1Char('-') + version + QStringLiteral("-from-") + from +
           QStringLiteral(".delta.zip");
}

QString packageVersion(const QString &key, const QString &fileName)
{
    const QString prefix = key + QLatin1Char('-');
    // Deltas end in ".zip" too and need their own test.
    if (!fileName.startsWith(prefix) || !fileName.endsWith(QStringLiteral(".zip")) ||
        fileName.endsWith(QStringLiteral(".delta.zip")))
        return QString();
    // The 4 is the length of ".zip": for key "core", "core-1.2.zip" gives mid(5, 12 - 5 - 4),
    // "1.2".
    return fileName.mid(prefix.size(), fileName.size() - prefix.size() - 4);
}

QString packagePath(const QString &root, const QString &fileName)
{
    return packagesDir(root) + QLatin1Char('/') + fileName;
}

} // namespace PublishedLayout
