#include "stagedinstall.h"

#include "logcategories.h"
#include "platform.h"
#include "versioncompare.h"

#include "filelinks.h"
#include "parallelwork.h"
#include "savedpackages.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace {

const char STAGING_FOLDER[] = ".tolvar-staging";
const char FILES_FOLDER[] = "files";
// Beside the files folder: what the install replaces or removes, moved out of the way before
// the first new file goes in (see setAside).
const char ASIDE_FOLDER[] = "old";
const char JOURNAL_FILE[] = "journal";
const char JOURNAL_HEADER[] = "tolvar staged install 1";
const char JOURNAL_END[] = "end";
constexpr qsizetype MOVES_PER_THREAD = 256;
constexpr qsizetype MAX_MOVE_THREADS = MAX_PARALLEL_RUNS;
// How long, in all, an install waits for files that another process holds open (the
// running application, a virus scanner) before it leaves the module as it was.
constexpr int IN_USE_PATIENCE_MS = 2000;
constexpr int IN_USE_RETRY_PAUSE_MS = 50;

// What the journal lists, in the order it is carried out: removals, folders, the moves
// (of files, and of whole folders the target lacked), the folders the removals left empty, then
// folder permissions. Each step can be repeated after a kill without harm.
struct Journal
{
    qint64 written = 0; // when the journal was written, to replay several in their order
    QList<InstallRecord> records;
    QString consumedFile;
    QStringList removals;
    QStringList folders;
    QList<QPair<QString, QFile::Permissions>> folderPermissions;
    QStringList moves;
    QStringList prunes; // deepest first
};

QString encoded(const QString &text)
{
    // Percent-encoded so that spaces and line breaks in names cannot split a journal line.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString decoded(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toLatin1());
}

bool isPlainRelativePath(const QString &path)
{
    return !path.isEmpty() && QDir::cleanPath(path) == path && !QDir::isAbsolutePath(path) &&
           path != QLatin1String(".") && path != QLatin1String("..") &&
           !path.startsWith(QLatin1String("../")) && !path.contains(QLatin1Char('\\')) &&
           !(path.size() >= 2 && path.at(1) == QLatin1Char(':'));
}

// A place in the target folder that an install may change.
bool isTargetPath(const QString &path)
{
    return isPlainRelativePath(path) && path != QLatin1String(STAGING_FOLDER) &&
           !path.startsWith(QLatin1String(STAGING_FOLDER) + QLatin1Char('/'));
}

QString journalText(const Journal &journal)
{
    QString text = QLatin1String(JOURNAL_HEADER) + QLatin1Char('\n');
    text += QStringLiteral("written %1\n").arg(journal.written);
    for (const InstallRecord &record : journal.records)
        text += QStringLiteral("record %1 %2\n").arg(encoded(record.key), encoded(record.version));
    if (!journal.consumedFile.isEmpty())
        text += QStringLiteral("consumed %1\n").arg(encoded(journal.consumedFile));
    for (const QString &path : journal.removals)
        text += QStringLiteral("remove %1\n").arg(encoded(path));
    for (const QString &path : journal.folders)
        text += QStringLiteral("folder %1\n").arg(encoded(path));
    for (const auto &[path, permissions] : journal.folderPermissions)
        text += QStringLiteral("mode %1 %2\n").arg(encoded(path)).arg(int(permissions));
    for (const QString &path : journal.moves)
        text += QStringLiteral("move %1\n").arg(encoded(path));
    for (const QString &path : journal.prunes)
        text += QStringLiteral("prune %1\n").arg(encoded(path));
    text += QLatin1String(JOURNAL_END) + QLatin1Char('\n');
    return text;
}

// Whether `path` names a file directly inside `folder`, by their names alone.
bool liesDirectlyIn(const QString &path, const QString &folder)
{
    return QDir::isAbsolutePath(path) && QDir::cleanPath(QFileInfo(path).absolutePath()) ==
                                             QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
}

// A module key as the ledger records it (and the name of its folder in the target): letters,
// digits, "_" and "-" only, so that it can neither split a ledger line nor name another place.
bool isRecordKey(const QString &key)
{
    return !key.isEmpty() && std::all_of(key.cbegin(), key.cend(), [](QChar c) {
        return (c.unicode() < 0x80 && c.isLetterOrNumber()) || c == QLatin1Char('_') ||
               c == QLatin1Char('-');
    });
}

// Empty for a whole journal of this format that stays within what a journal may touch: the
// target folder, packages directly in `downloadFolder`, and versions the ledger can take;
// otherwise why it is refused. The journal lies in the user's folder, where any program can
// write one.
QString parseJournal(const QByteArray &bytes, const QString &downloadFolder, Journal *journal)
{
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    if (lines.size() < 3 || lines.first() != QLatin1String(JOURNAL_HEADER) ||
        lines.at(lines.size() - 2) != QLatin1String(JOURNAL_END) || !lines.last().isEmpty())
        return QStringLiteral("not a whole journal");
    for (qsizetype i = 1; i < lines.size() - 2; ++i) {
        const QStringList fields = lines.at(i).split(QLatin1Char(' '));
        const QString &kind = fields.first();
        bool ok = true;
        if (kind == QLatin1String("written") && fields.size() == 2)
            journal->written = fields.at(1).toLongLong(&ok);
        else if (kind == QLatin1String("record") && fields.size() == 3)
            journal->records.append({decoded(fields.at(1)), decoded(fields.at(2))});
        else if (kind == QLatin1String("consumed") && fields.size() == 2)
            journal->consumedFile = decoded(fields.at(1));
        else if (kind == QLatin1String("remove") && fields.size() == 2)
            journal->removals.append(decoded(fields.at(1)));
        else if (kind == QLatin1String("folder") && fields.size() == 2)
            journal->folders.append(decoded(fields.at(1)));
        else if (kind == QLatin1String("mode") && fields.size() == 3)
            journal->folderPermissions.append(
                {decoded(fields.at(1)), QFile::Permissions(fields.at(2).toInt(&ok))});
        else if (kind == QLatin1String("move") && fields.size() == 2)
            journal->moves.append(decoded(fields.at(1)));
        else if (kind == QLatin1String("prune") && fields.size() == 2)
            journal->prunes.append(decoded(fields.at(1)));
        else
            ok = false;
        if (!ok)
            return QStringLiteral("unreadable line %1").arg(i + 1);
    }
    // A journal names only places inside the target folder, and never the staging folder.
    QStringList paths = journal->removals + journal->folders + journal->moves + journal->prunes;
    for (const auto &folderMode : std::as_const(journal->folderPermissions))
        paths.append(folderMode.first);
    for (const QString &path : std::as_const(paths)) {
        if (!isTargetPath(path))
            return QStringLiteral("path outside the folder: %1").arg(path);
    }
    if (!journal->consumedFile.isEmpty() && !liesDirectlyIn(journal->consumedFile, downloadFolder))
        return QStringLiteral("consumed file outside the download folder: %1")
            .arg(journal->consumedFile);
    for (const InstallRecord &record : std::as_const(journal->records)) {
        if (!isRecordKey(record.key) || !isRecordableVersion(record.version))
            return QStringLiteral("record the ledger cannot take: %1 %2")
                .arg(encoded(record.key), encoded(record.version));
    }
    return QString();
}

// A rename that replaces an existing file, as one step of the file system.
bool replaceByRename(const QString &from, const QString &to, QString *error)
{
    const FileMove move = moveFileReplacing(from, to);
    if (move.ok)
        return true;
    *error = QStringLiteral("无法移动 %1 到 %2: %3").arg(from, to, move.error);
    return false;
}

// Whether the name exists at all, a dangling link included.
bool pathExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || FileLinks::isLink(info);
}

// Lists the moves that bring the staged tree below `relative` into the target: a folder the
// target lacks moves whole (one rename, however much it holds), a folder it has is merged
// name by name. False when a staged name meets a target name of another kind or a link.
bool planMoves(const QString &files, const QString &targetFolder, const QString &relative,
               Journal *journal, QString *error)
{
    const QString stagedFolder = relative.isEmpty() ? files : files + QLatin1Char('/') + relative;
    const QFileInfoList entries =
        QDir(stagedFolder)
            .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDir::Name);
    for (const QFileInfo &info : entries) {
        const QString path =
            relative.isEmpty() ? info.fileName() : relative + QLatin1Char('/') + info.fileName();
        if (FileLinks::isLink(info) || !isTargetPath(path)) {
            *error = QStringLiteral("不能写入 %1").arg(path);
            return false;
        }
        const QFileInfo target(targetFolder + QLatin1Char('/') + path);
        const bool taken = target.exists() || FileLinks::isLink(target);
        if (info.isDir()) {
            if (!taken) {
                journal->moves.append(path);
                continue;
            }
            if (FileLinks::isLink(target) || !target.isDir()) {
                *error = QStringLiteral("目标中 %1 不是目录").arg(path);
                return false;
            }
            if (!planMoves(files, targetFolder, path, journal, error))
                return false;
            continue;
        }
        if (taken && (FileLinks::isLink(target) || !target.isFile())) {
            *error = QStringLiteral("目标中 %1 不是普通文件").arg(path);
            return false;
        }
        journal->moves.append(path);
    }
    return true;
}

// Moves `from` to `to`, trying again while another process holds the file, until `deadline`.
FileMove moveWhenFree(const QString &from, const QString &to, const QDeadlineTimer &deadline)
{
    for (;;) {
        const FileMove move = moveFileReplacing(from, to);
        if (move.ok || !move.inUse || deadline.hasExpired())
            return move;
        QThread::msleep(IN_USE_RETRY_PAUSE_MS);
    }
}

// A file that another process holds open can be neither replaced nor deleted on Windows. So
// that an install never ends half done for that reason, every file of the target that it
// replaces or removes is first moved into `asidePath`, before a single new file goes in: a
// move that fails there, after waiting a while for a file in use, brings back what was moved
// aside and leaves the target exactly as it was, the journal staying for a later start. Once
// all are aside, the new files go to free names. When new files are already in (a run stopped
// while moving them), only going on is whole, so nothing is set aside then.
bool setAside(const Journal &journal, const QString &targetFolder, const QString &filesPath,
              const QString &asidePath, QString *error, bool *inUse)
{
    QStringList candidates = journal.removals;
    for (const QString &path : journal.moves) {
        if (!pathExists(filesPath + QLatin1Char('/') + path))
            return true;
        candidates.append(path);
    }
    const auto restore = [&] {
        for (const QString &path : std::as_const(candidates)) {
            const QString aside = asidePath + QLatin1Char('/') + path;
            const QString target = targetFolder + QLatin1Char('/') + path;
            if (pathExists(aside) && !pathExists(target) && !moveFileReplacing(aside, target).ok)
                qCWarning(lcInstall) << "无法移回" << aside << "到" << target;
        }
    };
    const QDeadlineTimer deadline(IN_USE_PATIENCE_MS);
    for (const QString &path : std::as_const(candidates)) {
        const QString target = targetFolder + QLatin1Char('/') + path;
        const QFileInfo info(target);
        if (!pathExists(target) || (info.isDir() && !FileLinks::isLink(info)))
            continue;
        const QString aside = asidePath + QLatin1Char('/') + path;
        QDir().mkpath(QFileInfo(aside).path());
        const FileMove move = moveWhenFree(target, aside, deadline);
        if (move.ok)
            continue;
        restore();
        *inUse = move.inUse;
        *error = move.inUse ? QStringLiteral("文件被其他程序占用: %1 (%2)").arg(target, move.error)
                            : QStringLiteral("无法移动 %1: %2").arg(target, move.error);
        return false;
    }
    return true;
}

// Whether every path reaches its place in the target through real folders only (see
// leadsThroughLink), and no folder whose permissions the journal sets is a link itself. The
// folders on the way are shared by many paths, so each is looked at once.
bool staysInTarget(const Journal &journal, const QString &targetFolder, QString *error)
{
    QSet<QString> clearFolders;
    const auto wayIsClear = [&](const QString &relativePath) {
        QString folder = relativePath.section(QLatin1Char('/'), 0, -2);
        QStringList unchecked;
        for (; !folder.isEmpty() && !clearFolders.contains(folder);
             folder = folder.section(QLatin1Char('/'), 0, -2))
            unchecked.prepend(folder);
        for (const QString &way : std::as_const(unchecked)) {
            if (FileLinks::isLink(QFileInfo(targetFolder + QLatin1Char('/') + way)))
                return false;
            clearFolders.insert(way);
        }
        return true;
    };
    for (const QStringList *paths :
         {&journal.removals, &journal.folders, &journal.moves, &journal.prunes}) {
        for (const QString &path : *paths) {
            if (!wayIsClear(path)) {
                *error = QStringLiteral("路径经过链接 %1").arg(path);
                return false;
            }
        }
    }
    for (const auto &folderMode : journal.folderPermissions) {
        if (!wayIsClear(folderMode.first) ||
            FileLinks::isLink(QFileInfo(targetFolder + QLatin1Char('/') + folderMode.first))) {
            *error = QStringLiteral("路径经过链接 %1").arg(folderMode.first);
            return false;
        }
    }
    return true;
}

// Carries out the journal; every step is skipped when it was done before. Stops at the
// first step that fails, leaving the rest for a later attempt. Nothing is done when a path
// would lead through a link: the journal may have been planted, or a link planted since.
bool applyJournal(const Journal &journal, const QString &targetFolder, const QString &filesPath,
                  QString *error, bool *inUse)
{
    *inUse = false;
    if (!staysInTarget(journal, targetFolder, error))
        return false;
    const QString asidePath =
        filesPath.section(QLatin1Char('/'), 0, -2) + QLatin1Char('/') + QLatin1String(ASIDE_FOLDER);
    if (!setAside(journal, targetFolder, filesPath, asidePath, error, inUse))
        return false;
    for (const QString &path : journal.removals) {
        const QString target = targetFolder + QLatin1Char('/') + path;
        if (pathExists(target) && !QFile::remove(target)) {
            *error = QStringLiteral("无法删除 %1").arg(target);
            return false;
        }
    }
    for (const QString &path : journal.folders) {
        const QString target = targetFolder + QLatin1Char('/') + path;
        if (!QFileInfo(target).isDir() && !QDir().mkpath(target)) {
            *error = QStringLiteral("无法创建目录 %1").arg(target);
            return false;
        }
    }
    // The renames touch different names and mostly different folders: several threads
    // share them, each a run of neighbouring names.
    const qsizetype count = journal.moves.size();
    const int threads = int(qBound<qsizetype>(1, count / MOVES_PER_THREAD, MAX_MOVE_THREADS));
    const qsizetype share = (count + threads - 1) / threads;
    std::vector<QString> errors(static_cast<size_t>(threads));
    const auto moveRun = [&](int run) {
        const qsizetype end = qMin(count, (run + 1) * share);
        for (qsizetype i = run * share; i < end; ++i) {
            const QString &path = journal.moves.at(i);
            const QString staged = filesPath + QLatin1Char('/') + path;
            QString failure;
            // A name already gone was moved before the run was stopped.
            if (!replaceByRename(staged, targetFolder + QLatin1Char('/') + path, &failure) &&
                pathExists(staged)) {
                errors[size_t(run)] = failure;
                return;
            }
        }
    };
    runInParallel(threads, moveRun);
    for (const QString &failure : errors) {
        if (!failure.isEmpty()) {
            *error = failure;
            return false;
        }
    }
    // rmdir takes only an empty folder, and never follows a link.
    for (const QString &path : journal.prunes)
        QDir(targetFolder).rmdir(path);
    for (const auto &[path, permissions] : journal.folderPermissions)
        QFile::setPermissions(targetFolder + QLatin1Char('/') + path, permissions);
    return true;
}

void removeIfEmpty(const QString &folder)
{
    QDir().rmdir(folder);
}

} // namespace

StagedInstall::StagedInstall(const QString &targetFolder, const QString &name)
    : targetFolder(targetFolder)
    , name(name)
    , installFolder(targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER) +
                    QLatin1Char('/') + name)
{}

StagedInstall::~StagedInstall()
{
    if (begun && !journalDone) {
        FileLinks::removeTree(installFolder);
        removeIfEmpty(targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER));
    }
}

QString StagedInstall::stagingFolderName()
{
    return QLatin1String(STAGING_FOLDER);
}

QString StagedInstall::stagingPath() const
{
    return installFolder + QLatin1Char('/') + QLatin1String(FILES_FOLDER);
}

bool StagedInstall::begin()
{
    Q_ASSERT(!begun);
    // The staging folder and the install's folder in it are ours: a link at either place
    // would carry the clean-up below, and every file staged, to where it points.
    const QString root = targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER);
    if (!FileLinks::removeLink(root)) {
        error = QStringLiteral("无法移除暂存目录处的链接 %1").arg(root);
        return false;
    }
    if (!FileLinks::removeTree(installFolder)) {
        error = QStringLiteral("无法清除旧的暂存目录 %1").arg(installFolder);
        return false;
    }
    if (!QDir().mkpath(stagingPath())) {
        error = QStringLiteral("无法创建暂存目录 %1").arg(stagingPath());
        return false;
    }
    begun = true;
    return true;
}

void StagedInstall::addRemoval(const QString &relativePath)
{
    removals.append(relativePath);
}

void StagedInstall::addRecord(const QString &key, const QString &version)
{
    records.append({key, version});
}

void StagedInstall::setConsumedFile(const QString &path)
{
    consumedFile = path;
}

void StagedInstall::setFolderPermissions(const QString &relativePath,
                                         QFile::Permissions permissions)
{
    folderPermissions.append({relativePath, permissions});
}

bool StagedInstall::commit()
{
    Q_ASSERT(begun && !journalDone);
    Journal journal;
    journal.written = QDateTime::currentMSecsSinceEpoch();
    journal.records = records;
    journal.consumedFile = consumedFile;

    // Everything is checked against the target before the journal exists: a refusal here
    // leaves the target exactly as it was.
    const QString files = stagingPath();
    if (!planMoves(files, targetFolder, QString(), &journal, &error))
        return false;
    const QSet<QString> staged(journal.moves.cbegin(), journal.moves.cend());
    const auto isStaged = [&staged](QString path) {
        for (;;) {
            if (staged.contains(path))
                return true;
            const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
            if (slash < 0)
                return false;
            path.truncate(slash);
        }
    };
    QSet<QString> pruned;
    for (const QString &path : std::as_const(removals)) {
        const QFileInfo target(targetFolder + QLatin1Char('/') + path);
        if (!isTargetPath(path) || isStaged(path) || leadsThroughLink(targetFolder, path) ||
            (target.isDir() && !FileLinks::isLink(target))) {
            error = QStringLiteral("不能删除 %1").arg(path);
            return false;
        }
        journal.removals.append(path);
        // The module's own folder stays whatever it holds; below it, a folder the new tree
        // does not have goes when the removals empty it.
        for (QString folder = path.section(QLatin1Char('/'), 0, -2);
             folder.contains(QLatin1Char('/')) &&
             !QFileInfo(files + QLatin1Char('/') + folder).isDir();
             folder = folder.section(QLatin1Char('/'), 0, -2)) {
            if (!pruned.contains(folder)) {
                pruned.insert(folder);
                journal.prunes.append(folder);
            }
        }
    }
    std::stable_sort(journal.prunes.begin(), journal.prunes.end(),
                     [](const QString &a, const QString &b) {
                         return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
                     });
    for (const auto &[path, permissions] : std::as_const(folderPermissions)) {
        if (!isTargetPath(path)) {
            error = QStringLiteral("无效的目录名 %1").arg(path);
            return false;
        }
        journal.folderPermissions.append({path, permissions});
    }

    const QString journalPath = installFolder + QLatin1Char('/') + QLatin1String(JOURNAL_FILE);
    QSaveFile journalFile(journalPath);
    const QByteArray text = journalText(journal).toUtf8();
    if (!FileLinks::openSaveFile(journalFile, QIODevice::WriteOnly) ||
        journalFile.write(text) != text.size() || !journalFile.commit()) {
        error = QStringLiteral("无法写入安装日志 %1: %2")
                    .arg(journalFile.fileName(), journalFile.errorString());
        return false;
    }
    journalDone = true;

    if (!applyJournal(journal, targetFolder, files, &error, &inUseFailure)) {
        qCWarning(lcInstall) << "安装未能完成，下次启动时继续:" << error;
        return false;
    }
    return true;
}

void StagedInstall::finish()
{
    Q_ASSERT(journalDone);
    // What was replaced; a file some process still runs from may stay until a later clean-up.
    FileLinks::removeTree(installFolder + QLatin1Char('/') + QLatin1String(ASIDE_FOLDER));
    // Only empty folders are left; without them the journal counts as carried out.
    FileLinks::removeTree(stagingPath());
}

void StagedInstall::forget()
{
    Q_ASSERT(journalDone);
    FileLinks::removeTree(installFolder);
    removeIfEmpty(targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER));
}

bool StagedInstall::leadsThroughLink(const QString &targetFolder, const QString &relativePath)
{
    const QStringList components = relativePath.split(QLatin1Char('/'));
    QString path = targetFolder;
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        path += QLatin1Char('/') + components.at(i);
        if (FileLinks::isLink(QFileInfo(path)))
            return true;
    }
    return false;
}

bool StagedInstall::hasJournal(const QString &targetFolder, const QString &name)
{
    const QFileInfo journal(targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER) +
                            QLatin1Char('/') + name + QLatin1Char('/') +
                            QLatin1String(JOURNAL_FILE));
    return journal.exists() || FileLinks::isLink(journal);
}

QList<InstallRecord> StagedInstall::recoverInterrupted(const QString &targetFolder,
                                                       const QString &downloadFolder)
{
    const QString root = targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER);
    // Only a folder of ours is worked on: a link planted at its place, or at an install's place
    // in it, is removed itself, and what it points at is never read, moved or deleted.
    if (!FileLinks::removeLink(root) || !QFileInfo(root).isDir())
        return {};

    QList<QPair<Journal, QString>> journals;
    const QStringList names = QDir(root).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString folder = root + QLatin1Char('/') + name;
        const QString files = folder + QLatin1Char('/') + QLatin1String(FILES_FOLDER);
        const QString journalPath = folder + QLatin1Char('/') + QLatin1String(JOURNAL_FILE);
        const QString aside = folder + QLatin1Char('/') + QLatin1String(ASIDE_FOLDER);
        QString refusal;
        Journal journal;
        QFile journalFile(journalPath);
        if (FileLinks::isLink(QFileInfo(folder)) || FileLinks::isLink(QFileInfo(files)) ||
            FileLinks::isLink(QFileInfo(journalPath)) || FileLinks::isLink(QFileInfo(aside))) {
            refusal = QStringLiteral("link in the staging folder");
        } else if (!journalFile.open(QIODevice::ReadOnly)) {
            // Stopped while staging: the target was never touched.
            refusal = QStringLiteral("no journal");
        } else {
            refusal = parseJournal(journalFile.read(16 * 1024 * 1024), downloadFolder, &journal);
        }
        if (!refusal.isEmpty()) {
            qCDebug(lcInstall) << "丢弃未完成的暂存" << folder << refusal;
            FileLinks::removeTree(folder);
            continue;
        }
        journals.append({journal, folder});
    }
    std::stable_sort(journals.begin(), journals.end(), [](const auto &a, const auto &b) {
        return a.first.written < b.first.written;
    });

    QList<InstallRecord> records;
    for (const auto &[journal, folder] : std::as_const(journals)) {
        const QString files = folder + QLatin1Char('/') + QLatin1String(FILES_FOLDER);
        if (QFileInfo(files).isDir()) {
            QString error;
            bool inUse = false;
            if (!applyJournal(journal, targetFolder, files, &error, &inUse)) {
                qCWarning(lcInstall) << "无法完成中断的安装" << folder << error;
                continue;
            }
            qCDebug(lcInstall) << "完成中断的安装" << folder;
            FileLinks::removeTree(folder + QLatin1Char('/') + QLatin1String(ASIDE_FOLDER));
            // Only a package the download folder records as saved by the loader goes; any
            // other file there is the user's.
            const QFileInfo consumed(journal.consumedFile);
            if (!journal.consumedFile.isEmpty() && consumed.isFile() &&
                !FileLinks::isLink(consumed) &&
                SavedPackages::isOwn(consumed.absolutePath(), consumed.fileName()) &&
                QFile::remove(journal.consumedFile))
                qCDebug(lcInstall) << "文件删除成功" << journal.consumedFile;
            FileLinks::removeTree(files);
        }
        records.append(journal.records);
    }
    removeIfEmpty(root);
    return records;
}

void StagedInstall::forgetCompleted(const QString &targetFolder)
{
    const QString root = targetFolder + QLatin1Char('/') + QLatin1String(STAGING_FOLDER);
    if (!FileLinks::removeLink(root) || !QFileInfo(root).isDir())
        return;
    const QStringList names =
        QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString folder = root + QLatin1Char('/') + name;
        if (FileLinks::isLink(QFileInfo(folder))) {
            FileLinks::removeLink(folder);
            continue;
        }
        if (QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(JOURNAL_FILE)) &&
            !QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(FILES_FOLDER)))
            FileLinks::removeTree(folder);
    }
    removeIfEmpty(root);
}
