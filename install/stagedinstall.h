#pragma once

#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// A version that an install makes true once its files are in place: the ledger records it.
struct InstallRecord
{
    QString key;
    QString version;
};

// Changes a folder all at once or not at all, as far as a kill or a power cut can tell.
//
// The new files are first written into a staging folder inside the target folder (so that
// every later move is a rename within one file system). `commit()` then writes a journal of
// every move and removal through QSaveFile and only after that touches the target folder.
// A run stopped before the journal exists leaves the target as it was and a staging folder
// that `recoverInterrupted()` discards; a run stopped after it leaves a journal that
// `recoverInterrupted()` carries out to the end (the staging folder stays until `finish()`,
// so a start can tell an install that still had its moves or its clean-up to do). The journal also
// holds the versions the install makes true, and it stays until `forgetCompleted()` is called: the
// caller does that only after the version ledger holds those versions, so a kill between the moves
// and the ledger write cannot leave new files under old versions.
//
// Names below the staging folder are relative to the target folder and use "/".
class StagedInstall
{
public:
    // `name` tells concurrent or successive installs apart (a module key); it must be a
    // plain file name.
    StagedInstall(const QString &targetFolder, const QString &name);
    // Discards the staged files when the install was not committed.
    ~StagedInstall();
    StagedInstall(const StagedInstall &) = delete;
    StagedInstall &operator=(const StagedInstall &) = delete;

    // Makes an empty staging folder, discarding a leftover of an earlier attempt of the same
    // name. False (with `errorString()`) when it cannot be made.
    bool begin();

    // Where the caller writes the new tree: `stagingPath() + "/" + relative name`.
    QString stagingPath() const;

    // A file of the target folder that the commit deletes (a file dropped by an update), and
    // with it the folders below the top one on its way that it leaves empty, unless the staged
    // tree has them.
    void addRemoval(const QString &relativePath);
    // A version that the commit makes true; handed back by `recoverInterrupted()` when the
    // run ends before the caller has recorded it.
    void addRecord(const QString &key, const QString &version);
    // Permissions the commit gives a folder of the target (a folder entry of a package that
    // names them); other folders keep what they have or get the defaults.
    void setFolderPermissions(const QString &relativePath, QFile::Permissions permissions);

    // A file outside the target that the install consumes (the downloaded package): the
    // caller deletes it after the commit, and a start that has to finish the moves deletes
    // it too when the download folder records it as a package the loader saved.
    void setConsumedFile(const QString &path);

    // Moves every staged file and folder into the target folder and carries out the
    // removals. Refused, with nothing in the target changed, when a staged path meets a
    // target path of another kind (a folder where a file is, or the reverse), a link, or a
    // removal of a staged path. Once the journal is written, a failed move leaves the
    // journal for the next start to finish. False with `errorString()` in both cases.
    // Every file that is replaced or removed is first moved aside, waiting a short while for
    // one that another process holds open: when one cannot be moved, the others come back and
    // the target is left as it was (old or new, never half), its journal waiting for a later
    // start.
    bool commit();

    // Marks the install as carried out once the caller has dealt with what follows the moves
    // (file times, the consumed file): the staging folder goes, the journal and its records
    // stay until forgetCompleted().
    void finish();
    // For an install whose versions nobody records (a trial on a copy): once finished, its
    // journal goes too.
    void forget();

    // True once the journal was written: the target holds (or the next start completes) the
    // new tree.
    bool journalWritten() const { return journalDone; }
    // True when the commit failed because another process held a file of the target open
    // (Windows): the target is as it was, and the journal lets a later start finish the install.
    bool fileInUse() const { return inUseFailure; }
    QString errorString() const { return error; }

    // Whether an install of this name left a journal that is not yet forgotten: its moves or
    // the recording of its versions may still be due, so a new install of it must wait.
    static bool hasJournal(const QString &targetFolder, const QString &name);

    // Whether a folder on the way to `relativePath` inside `targetFolder` is a link: a move
    // or removal there would be carried somewhere else, possibly to another file system.
    static bool leadsThroughLink(const QString &targetFolder, const QString &relativePath);

    // The folder name inside the target folder that holds every staging folder. It starts
    // with a dot and a module key never does, so no module can be named like it.
    static QString stagingFolderName();

    // To be called before anything else reads the target folder: finishes every journalled
    // install (its moves and removals), discards staging folders without a journal and
    // returns the records of the journals found, oldest install first. The journals stay
    // until `forgetCompleted()`. An install that still cannot finish (a file in use) leaves
    // its target as it was, hands back no records and waits for a later start. Anyone may have
    // written what lies there: a journal that names a path outside the target, a consumed file
    // outside `downloadFolder` or a record the ledger cannot take is discarded like a missing
    // one, and links are removed, never followed.
    static QList<InstallRecord> recoverInterrupted(const QString &targetFolder,
                                                   const QString &downloadFolder);

    // Deletes the journals of installs whose moves are complete, once their records are
    // kept elsewhere. An install whose moves could not finish keeps its journal.
    static void forgetCompleted(const QString &targetFolder);

private:
    QString targetFolder;
    QString name;
    QString installFolder; // <target>/<staging folder name>/<name>
    QStringList removals;
    QString consumedFile;
    QList<QPair<QString, QFile::Permissions>> folderPermissions;
    QList<InstallRecord> records;
    QString error;
    bool begun = false;
    bool journalDone = false;
    bool inUseFailure = false;
};
