#pragma once

#include "appcast.h"
#include "packagebuilder.h"
#include "signingkey.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

struct PublishRequest
{
    QString root;       // the published folder
    QString key;        // one of the nine module keys
    QString version;    // becomes "latest-version" and part of the package's file name
    QString sourceDir;  // the module's files, packed under "KEY/"
    QString baseUrl;    // address at which the published folder's "packages" are served
    QString changelog;  // optional
    QString openUrl;    // optional
    QString signingKey; // optional: the vendor's private key file; the appcast then carries
                        // the package's "signature"
    int deltaCount = 3; // deltas from at most this many of the newest older versions whose
                        // full package is in the published folder; 0 for none

    // Without a signing key, replace an entry that carries a signature all the same.
    bool dropSignature = false;
    // Publish even when the loader would not see the version as newer than the one the
    // appcast names now.
    bool allowOlder = false;
};

// Publishes one module: packs its folder into "packages/KEY-VERSION.zip" and points the
// module's appcast "appcasts/KEY.json" at it, with the deltas from older published versions.
// Either every file lands or the published folder is left as it was: everything is made aside
// first and swapped in at the end.
class ModulePublisher
{
public:
    explicit ModulePublisher(const PublishRequest &request);

    // Why the request cannot be published; empty when it can. Writes nothing.
    QString problem();
    bool publish();

    QString error() const { return failure; }
    // The signature written into the appcast; empty when the request names no signing key.
    QByteArray signature() const { return packageSignature; }
    QString packagePath() const;
    QString appcastPath() const;
    QString downloadUrl() const;
    // The deltas written next to the package, as the appcast names them.
    QList<AppcastDelta> deltas() const { return publishedDeltas; }
    // Why no delta was made from some older versions (loaders would refuse it); they take the
    // full package.
    QStringList skipped() const { return skippedDeltas; }
    int fileCount() const { return builder.fileCount(); }
    qint64 byteCount() const { return builder.byteCount(); }

private:
    QString requestProblem() const;
    QString orderProblem(const QJsonObject &appcast) const;
    bool makeFolder(const QString &path);
    void removeMadeFolders();
    bool fail(const QString &reason);
    bool signPackage(const QString &stagedPackage);
    QStringList deltaBaseVersions() const;
    // Makes the deltas to `stagedPackage` in `workDir`, one file for each of publishedDeltas.
    bool publishDeltas(const QString &stagedPackage, const QString &workDir,
                       QStringList *stagedDeltas);

    PublishRequest request;
    PackageBuilder builder;
    SigningKey key;
    QByteArray packageSignature;
    QList<AppcastDelta> publishedDeltas;
    QStringList skippedDeltas;
    QStringList madeFolders; // created by this run, removed again if it fails
    QString failure;
};
