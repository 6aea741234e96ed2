#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

// The files a module's installed version put into its folder, listed beside the ledger as
// ".KEY.files" in the user module folder: one path per line, relative to the user module
// folder ("KEY/..."), percent-encoded, sorted. Each install, from a full package or a delta,
// puts the list of the new version in place through the same staging and journal as the
// files, so the list always names the files of the version the folder holds. A full update
// removes what the previous list names and the new version lacks, and nothing else: files
// the application or the user made stay. A module installed before lists were kept has
// none, and a full update removes nothing for it, as before.
namespace InstalledFiles {

// The largest list that is read; far more than any module's paths take.
inline constexpr qint64 MAXIMUM_LIST_BYTES = 16 * 1024 * 1024;

// ".KEY.files", the list's name inside the user module folder.
QString listName(const QString &key);

// The text of the list naming `files`.
QByteArray listText(QStringList files);

// Writes the list of `files` for module `key` into `folder` (a staging folder, whose commit
// moves it into place), through QSaveFile. False with `error` when it cannot be written.
bool stageList(const QString &folder, const QString &key, const QStringList &files, QString *error);

// The list of module `key` in the user module folder `moduleRoot`, or nullopt when there is
// none. The file comes from the user's folder: a link, a list larger than
// MAXIMUM_LIST_BYTES or one naming any path outside the module's folder is not trusted
// either; `problem` then says why (it stays empty when there is simply no list).
std::optional<QStringList> readList(const QString &moduleRoot, const QString &key,
                                    QString *problem);

// The files of `previous` that `current` lacks and that are still in `moduleRoot` as files
// (or links, which are removed, never followed), reached through real folders only: what an
// update from `previous` to `current` removes.
QStringList droppedFiles(const QString &moduleRoot, const QStringList &previous,
                         const QStringList &current);

// Every file below `folder` + "/" + `key`, as sorted paths relative to `folder`.
QStringList filesOfModule(const QString &folder, const QString &key);

} // namespace InstalledFiles
