/*
 * Reads or writes a whole file in one call, reporting a failed open through the return value.
 */
#include "wholefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QByteArray readWholeBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeWholeFile(const QString &path, const QByteArray &bytes)
{
    // Opening for writing does not create missing folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}
