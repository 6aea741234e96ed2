#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

// Builds real ZIP archives for tests, including entries a careful unpacker must refuse.
struct TestZipEntry
{
    QString name;
    QByteArray data;
    QFile::Permissions permissions =
        QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    bool symlink = false; // data is then the link's target
};

QByteArray makeTestZip(const QList<TestZipEntry> &entries);
bool writeTestZip(const QString &path, const QList<TestZipEntry> &entries);

// An entry of a ZIP file written field by field, so that its headers can say what its data
// is not.
struct RawZipEntry
{
    QByteArray name;
    QByteArray data;
    bool deflated = true;
    quint16 flags = 0;
    qint64 declaredSize = -1;      // both headers; -1: the real size
    qint64 localDeclaredSize = -1; // the local header only; -1: as the central directory
    qint64 declaredCrc = -1;       // -1: the real checksum
};

QByteArray makeRawZip(const QList<RawZipEntry> &entries);
