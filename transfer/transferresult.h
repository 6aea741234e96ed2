#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

// What one package transfer came to, reported once when it ends: where the package lies (empty
// when it ended without one, with the reason), what it is, and what to do if it cannot be used.
struct TransferResult
{
    enum class Package
    {
        Full,
        Delta,
    };

    // The saved package; empty when the transfer ended without one.
    QString filePath;
    // Bytes of the package on disk (what this transfer fetched and what an earlier run left).
    qint64 bytes = 0;
    Package package = Package::Full;
    // The module version the package brings.
    QString version;
    // For a delta: the version it applies to.
    QString deltaBase;
    // Why the transfer ended without a package, in English; empty after a package.
    QString failureReason;
    // The user stopped it: nothing else is fetched for this check.
    bool stoppedByUser = false;
    // For a delta: the full package may still be fetched if the delta cannot be used.
    bool fullPackageFallback = false;

    bool succeeded() const { return !filePath.isEmpty(); }
    bool isDelta() const { return package == Package::Delta; }
};

Q_DECLARE_METATYPE(TransferResult)
