#pragma once

#include <QString>
#include <QStringList>

class QIODevice;
class QuaZip;
struct EntryNameProblem;

// Packs a module folder into the ZIP the loader unpacks into the user module folder: every
// entry sits under "KEY/", folders included (so empty ones survive), and each entry keeps its
// Unix permissions in the external attributes, so a launcher stays runnable once unpacked.
class PackageBuilder
{
public:
    PackageBuilder(const QString &key, const QString &sourceDir);

    // Why the folder cannot become a package; empty when it can. Walks the whole folder.
    QString problem();

    // Writes the package to an open, seekable device. On failure `error()` says why and the
    // device holds a broken archive that the caller must throw away.
    bool write(QIODevice *device);

    QString error() const { return failure; }
    int fileCount() const { return files; }
    qint64 byteCount() const { return bytes; }

private:
    bool collect();
    bool addFolder(QuaZip &zip, const QString &relative);
    bool addFile(QuaZip &zip, const QString &relative);
    QString entryName(const QString &relative) const;
    // Why the source's file at `relative` keeps the folder from being published.
    QString refusedNameText(const QString &relative, const EntryNameProblem &problem) const;

    QString key;
    QString sourceDir;
    QStringList entries; // relative paths, folders end with "/"; sorted so packages are repeatable
    bool collected = false;
    QString failure;
    int files = 0;
    qint64 bytes = 0;
};
