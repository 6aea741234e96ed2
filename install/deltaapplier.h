#pragma once

#include <QString>

class StagedInstall;

// How applying a delta package ended.
struct DeltaApplication
{
    enum class Outcome
    {
        Applied,     // the module is now the new version
        Refused,     // nothing changed: the delta does not fit this module (or is damaged)
        Interrupted, // the change was committed but could not be finished; the next start
                     // finishes it (see StagedInstall::recoverInterrupted)
    };
    Outcome outcome = Outcome::Refused;
    QString reason; // why it was refused or interrupted
    int produced = 0;
    int removed = 0;

    bool applied() const { return outcome == Outcome::Applied; }
};

// Applies the delta package at `deltaPath` to module `key` inside `moduleRoot` (the user
// module folder), turning version `from` into `version`, through `staging` (made by the caller
// for `moduleRoot` and `key`, not yet begun; the records and the consumed file it is to journal
// are added before). The delta must say it joins exactly these; every base file it lists is
// checked against its digest before anything changes; the new and patched files, and the
// folders of the new version, are made in the staging folder and checked against their
// digests; only then does the staging commit the moves and the removals through its journal.
// Until then the module is untouched and the outcome is Refused; once the journal is written
// the change is finished, by a later start (StagedInstall::recoverInterrupted) if this process
// cannot. The list of the new version's files (see InstalledFiles) goes into place with them.
// After Applied the caller finishes the staging.
DeltaApplication applyDelta(const QString &deltaPath, const QString &moduleRoot, const QString &key,
                            const QString &from, const QString &version, StagedInstall &staging);

// The same for a caller that records no version (the publishing tool's trial on a copy): after
// Applied neither the staging nor its journal is left.
DeltaApplication applyDelta(const QString &deltaPath, const QString &moduleRoot, const QString &key,
                            const QString &from, const QString &version);
