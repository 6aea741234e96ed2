#pragma once

#include "attempt.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// A package the loader refused for its content (see PackageInstallResult::RefusedForContent):
// the module, the version the service offered it as, and its SHA-256.
struct RefusedPackage
{
    QString key;
    QString version;
    QByteArray sha256; // 32 bytes

    bool operator==(const RefusedPackage &other) const
    {
        return key == other.key && version == other.version && sha256 == other.sha256;
    }
};

// The record of refused packages, "refused.versions" beside the ledger: one line
// "key,version,sha256" per module, so that a refused version is not fetched again at every
// start. The file lies in the user's folder, where anything may have written it: it is read
// up to a bound, and only lines naming one of `keys` with a version the ledger could take and
// a digest of the right shape count.
namespace RefusedPackages {

QString recordPath(const QString &userModulePath);

QList<RefusedPackage> read(const QString &userModulePath, const QStringList &keys);

// Records `refused` in place of any earlier refusal of its module (QSaveFile: the record is
// whole or as it was). Not done, with the reason, when it cannot be written.
Attempt remember(const QString &userModulePath, const QStringList &keys,
                 const RefusedPackage &refused);

// Drops the refusal of module `key`, once another version of it is installed; the file goes
// with its last line. Not done, with the reason, when it cannot be written.
Attempt forget(const QString &userModulePath, const QStringList &keys, const QString &key);

} // namespace RefusedPackages
