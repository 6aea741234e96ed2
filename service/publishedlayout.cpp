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

QString packagePath(const QString &root, const QString &fileName)
{
    return packagesDir(root) + QLatin1Char('/') + fileName;
}

} // namespace PublishedLayout
