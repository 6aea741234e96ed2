#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A file of the module as the delta's base version has it.
struct DeltaBaseFile
{
    QString path;      // relative to the user module folder, under "KEY/"
    QByteArray sha256; // 32 bytes
};

// A file of the new version that the delta produces.
struct DeltaProducedFile
{
    QString path;       // relative to the user module folder, under "KEY/"
    QByteArray sha256;  // 32 bytes, of the file produced
    qint64 size = 0;    // of the file produced
    quint32 mode = 0;   // Unix permission bits (0 to 0777)
    QString entry;      // the delta's ZIP entry holding the file or its patch
    bool patch = false; // the entry is a binary patch against the base file of the same path
};

// What a delta package says about itself, in its entry "tolvar-delta.json": which module and
// versions it joins, every file of the base version with its digest (all of them are checked
// before anything changes, so a module the user or anything else has changed is never
// patched into something that is neither version), the files it produces, the folders of the
// new version and the files the new version no longer has.
struct DeltaManifest
{
    QString key;
    QString from;
    QString version;
    QList<DeltaBaseFile> base;
    QList<DeltaProducedFile> files;
    QStringList folders; // relative, under "KEY/", without a trailing "/"
    QStringList removed;

    QByteArray toJson() const;
    // Reads and checks a manifest: every path must stay inside the module's own folder (the
    // same rules as the archive check's), be named once, and every digest be a digest. The
    // text comes with a download: anything else is refused with `error` saying why.
    static std::optional<DeltaManifest> fromJson(const QByteArray &json, QString *error);
};

namespace DeltaFormat {

// The ZIP entry holding the manifest, and the largest one a loader reads.
QString manifestEntry();
constexpr qint64 MAXIMUM_MANIFEST_SIZE = 16 * 1024 * 1024;
// Where a patch for `path` lies in the delta; whole files lie under their own path.
QString patchEntry(const QString &path);

// Why `path` may not be a file or folder of module `key` in a delta; empty when it may.
QString pathProblem(const QString &key, const QString &path);

// A file's permissions as a produced file's `mode` records them (the Unix bits), and the
// permissions a mode gives the file made from it (the owner's bits also for the user).
quint32 modeOf(QFileDevice::Permissions permissions);
QFileDevice::Permissions permissionsOf(quint32 mode);

} // namespace DeltaFormat
