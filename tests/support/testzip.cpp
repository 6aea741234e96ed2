#include "testzip.h"

#include <QBuffer>
#include <QDateTime>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

QByteArray makeTestZip(const QList<TestZipEntry> &entries)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdCreate))
        return {};
    for (const TestZipEntry &entry : entries) {
        QuaZipNewInfo info(entry.name);
        info.dateTime = QDateTime::currentDateTime();
        info.setPermissions(entry.permissions);
        if (entry.symlink)
            info.externalAttr = (0120777u << 16);
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info))
            return {};
        file.write(entry.data);
        file.close();
    }
    zip.close();
    return buffer.data();
}

bool writeTestZip(const QString &path, const QList<TestZipEntry> &entries)
{
    const QByteArray bytes = makeTestZip(entries);
    QFile file(path);
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
