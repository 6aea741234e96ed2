#pragma once

#include <QDateTime>
#include <QString>

// Synchronous helpers for the module folders and the two state files. They show nothing to
// the user: failures go to the warning log and into the result.

// True if the folder exists afterwards; missing parents are created too.
bool ensureDirectoryExists(const QString &path);

// Copies the tree under `source` into `target` (created if needed), skipping hidden entries.
// Existing target files are replaced only when `overwrite` is set; nothing is ever deleted.
// False when `target` cannot be made or any file copy failed ("拷贝失败:" per file).
bool copyDirectoryWithIterator(const QString &source, const QString &target, bool overwrite);

// The whole text of a file (UTF-8 unless a byte-order mark says otherwise, CR LF as LF, a
// lone CR kept), or an empty string when it cannot be opened.
QString readTextFileToString(const QString &path);
// The same for at most the first `maximumBytes` bytes of the file (all when negative); `cut`
// tells whether the file held more.
QString readTextFileToString(const QString &path, qint64 maximumBytes, bool *cut = nullptr);

// Replaces the file with `text` in UTF-8 without a byte-order mark, line breaks in the
// platform's form. The old file stays whole until the new one is complete. A link at the
// file's place is removed, never written through. False with the warning "无法打开文件:" when
// the file cannot be written; parent folders are not created.
bool saveTextFile(const QString &path, const QString &text);

// True if the file already holds exactly the bytes saveTextFile would write for `text`, so a
// save could be left out; false when it differs or cannot be read.
bool fileHoldsText(const QString &path, const QString &text);

// Sets the modification time of every visible regular file directly inside `folder` (no
// recursion), logging "目录不存在:", "无法打开文件:" or "更新失败:" for what cannot be done.
void updateAllFilesTime(const QString &folder, const QDateTime &time);

// Whether files that declare `declaredBytes` in all fit into the file system holding `folder`,
// with room to spare for file-system blocks, folders and the journal. `needed` and `available`
// receive the figures for the log. True as well when the free space cannot be told.
bool hasRoomFor(const QString &folder, quint64 declaredBytes, quint64 *needed, qint64 *available);
