#pragma once

#include <QString>

// Makes the delta package that turns one published version of a module into another: new
// files whole, changed files whole or as a zstd patch against the old file (whichever is
// smaller), the list of removed files and a manifest with the digest of every base file and of
// every file it produces. Both versions are read from their full packages, so the delta
// produces exactly what unpacking the new package gives. Before it is kept, the delta is
// applied to the unpacked base version by the loader's own code and the outcome compared
// with the new package file by file: a delta that does not verify is never published.
class DeltaBuilder
{
public:
    DeltaBuilder(const QString &key, const QString &fromVersion, const QString &basePackage,
                 const QString &version, const QString &newPackage);

    // Builds and verifies the delta into the file `deltaPath` (replaced). On failure `error()`
    // says why and the file must be thrown away.
    bool build(const QString &deltaPath);

    QString error() const { return failure; }
    // After a failed build: why a loader would refuse any delta between these two versions
    // (names Windows would mix up), so that none is made; empty when the build failed for
    // another reason.
    QString unusableReason() const { return unusable; }
    int newFiles() const { return added; }
    int patchedFiles() const { return patched; }
    int wholeChangedFiles() const { return replaced; }
    int removedFiles() const { return removed; }

private:
    bool fail(const QString &reason);

    QString key;
    QString fromVersion;
    QString basePackage;
    QString version;
    QString newPackage;
    QString failure;
    QString unusable;
    int added = 0;
    int patched = 0;
    int replaced = 0;
    int removed = 0;
};
