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
