#pragma once

#include <QString>

// How applying a delta package ended.
struct DeltaApplication
{
    enum class Outcome
    {
        Applied,     // the module is now the new version
        Refused,     // nothing changed: the delta does not fit this module (or is damaged)
        Interrupted, // the change was committed but could not be finished; the next start
                     // finishes it (see recoverDeltaApplications)
    };
    Outcome outcome = Outcome::Refused;
    QString reason; // why it was refused or interrupted
    int produced = 0;
    int removed = 0;

    bool applied() const { return outcome == Outcome::Applied; }
};

// Applies the delta package at `deltaPath` to module `key` inside `moduleRoot` (the user
// module folder), turning version `from` into `version`. The delta must say it joins exactly
// these; every base file it lists is checked against its digest before anything changes; the
// new and patched files are made in a staging folder beside the module and checked against
// their digests; only then is a journal of the moves and removals committed (QSaveFile) and
// carried out. Until the journal is committed the module is untouched; once it is, the change
// is finished even by a later start (recoverDeltaApplications) if this process dies.
DeltaApplication applyDelta(const QString &deltaPath, const QString &moduleRoot, const QString &key,
                            const QString &from, const QString &version);

// Run at start-up before any module is looked at: finishes every delta whose journal was
// committed and throws away the staging of every delta that was not. Returns the keys of the
// modules it finished.
QStringList recoverDeltaApplications(const QString &moduleRoot);

// Where a module's delta is staged and journalled (hidden entries of the user module folder).
QString deltaStagingPath(const QString &moduleRoot, const QString &key);
QString deltaJournalPath(const QString &moduleRoot, const QString &key);
