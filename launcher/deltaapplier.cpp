#include "deltaapplier.h"

#include "archivecheck.h"
#include "deltamanifest.h"
#include "filedigest.h"
#include "zstdpatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <optional>

namespace {

constexpr qint64 COPY_PIECE = 1024 * 1024;
const QString JOURNAL_SUFFIX = QStringLiteral(".delta-journal");

// Maps Unix mode bits one by one to Qt's flags. For example, 0644 gives read and write for the
// owner, and read for the group and others. The User flags are set along with the Owner ones.
QFile::Permissions permissionsFromMode(quint32 mode)
{
    QFile::Permissions permissions;
    if (mode & 0400)
        permissions |= QFile::ReadOwner | QFile::ReadUser;
    if (mode & 0200)
        permissions |= QFile::WriteOwner | QFile::WriteUser;
    if (mode & 0100)
        permissions |= QFile::ExeOwner | QFile::ExeUser;
    if (mode & 040)
        permissions |= QFile::ReadGroup;
    if (mode & 020)
        permissions |= QFile::WriteGroup;
    if (mode & 010)
        permissions |= QFile::ExeGroup;
    if (mode & 04)
        permissions |= QFile::ReadOther;
    if (mode & 02)
        permissions |= QFile::WriteOther;
    if (mode & 01)
        permissions |= QFile::ExeOther;
    return permissions;
}

// True when every folder between `root` and `path` that exists is a real folder: a link or a
// file on the way would send the write elsewhere or make it fail half-way through the moves.
bool wayIsClear(const QString &root, const QString &relativePath)
{
    const QStringList components = relativePath.split(QLatin1Char('/'));
    QString folder = root;
    // The last component is left out: for "core/lib/a" this looks at "core" and "core/lib" only,
    // and the caller judges the target itself. A folder that does not exist yet is no obstacle.
    // The link test comes separately because isDir() follows links.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        folder += QLatin1Char('/') + components.at(i);
        const QFileInfo info(folder);
        if (info.isSymLink() || (info.exists() && !info.isDir()))
            return false;
    }
    return true;
}

struct Journal
{
    struct Move
    {
        QString staged; // name inside the staging folder
        QString path;   // relative to the user module folder
    };
    QString key;
    QList<Move> moves;
    QStringList removed;
    QStringList folders;

    QByteArray toJson() const
    {
        QJsonArray moveArray;
        for (const Move &move : moves) {
            moveArray.append(QJsonObject{{QStringLiteral("staged"), move.staged},
                                         {QStringLiteral("path"), move.path}});
        }
        return QJsonDocument(
                   QJsonObject{{QStringLiteral("key"), key},
                               {QStringLiteral("moves"), moveArray},
                               {QStringLiteral("removed"), QJsonArray::fromStringList(removed)},
                               {QStringLiteral("folders"), QJsonArray::fromStringList(folders)}})
            .toJson(QJsonDocument::Compact);
    }

    // A journal is only ever written by the loader, but it lies in a folder anything can write
    // to: its paths get the same check as a manifest's.
    static std::optional<Journal> read(const QString &path, const QString &key)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || file.size() > DeltaFormat::MAXIMUM_MANIFEST_SIZE)
            return std::nullopt;
        const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
        Journal journal;
        journal.key = object.value(QStringLiteral("key")).toString();
        if (journal.key != key)
            return std::nullopt;
        static const QRegularExpression stagedName(QStringLiteral("^[0-9]+$"));
        for (const QJsonValue &value : object.value(QStringLiteral("moves")).toArray()) {
            const QJsonObject move = value.toObject();
            Move entry{move.value(QStringLiteral("staged")).toString(),
                       move.value(QStringLiteral("path")).toString()};
            if (!stagedName.match(entry.staged).hasMatch() ||
                !DeltaFormat::pathProblem(key, entry.path).isEmpty())
                return std::nullopt;
            journal.moves.append(entry);
        }
        for (const QString &member : {QStringLiteral("removed"), QStringLiteral("folders")}) {
            for (const QJsonValue &value : object.value(member).toArray()) {
                const QString entry = value.toString();
                if (!DeltaFormat::pathProblem(key, entry).isEmpty())
                    return std::nullopt;
                (member == QLatin1String("removed") ? journal.removed : journal.folders)
                    .append(entry);
            }
        }
        return journal;
    }
};

// Carries out a committed journal; safe to run again after an interruption at any point: a
// staged file that is gone has been moved already, a removed file that is gone was removed.
bool finishJournal(const QString &moduleRoot, const Journal &journal, QString *error)
{
    const QString staging = deltaStagingPath(moduleRoot, journal.key);
    for (const QString &folder : journal.folders) {
        if (!wayIsClear(moduleRoot, folder + QStringLiteral("/x")) ||
            !QDir().mkpath(moduleRoot + QLatin1Char('/') + folder)) {
            *error = QStringLiteral("cannot create the folder \"%1\"").arg(folder);
            return false;
        }
    }
    for (const Journal::Move &move : journal.moves) {
        const QString staged = staging + QLatin1Char('/') + move.staged;
        if (!QFileInfo::exists(staged))
            continue;
        const QString target = moduleRoot + QLatin1Char('/') + move.path;
        if (!wayIsClear(moduleRoot, move.path) || !QDir().mkpath(QFileInfo(target).path())) {
            *error = QStringLiteral("cannot make the folder of \"%1\"").arg(move.path);
            return false;
        }
        const QFileInfo existing(target);
        if ((existing.exists() || existing.isSymLink()) && !existing.isDir())
            QFile::remove(target);
        if (!QFile::rename(staged, target)) {
            *error = QStringLiteral("cannot move the new \"%1\" into place").arg(move.path);
            return false;
        }
    }
    for (const QString &path : journal.removed) {
        const QFileInfo info(moduleRoot + QLatin1Char('/') + path);
        if ((info.isFile() || info.isSymLink()) && wayIsClear(moduleRoot, path))
            QFile::remove(info.filePath());
    }
    // Folders the removals left empty go too, unless the new version has them: the module
    // then holds the folders the full package would give it.
    const QSet<QString> keptFolders(journal.folders.cbegin(), journal.folders.cend());
    for (const QString &path : journal.removed) {
        for (QString folder = path.section(QLatin1Char('/'), 0, -2);
             folder.contains(QLatin1Char('/')) && !keptFolders.contains(folder);
             folder = folder.section(QLatin1Char('/'), 0, -2)) {
            // rmdir removes only an empty folder, and never follows a link.
            if (!QDir(moduleRoot).rmdir(folder))
                break;
        }
    }
    QDir(staging).removeRecursively();
    if (!QFile::remove(deltaJournalPath(moduleRoot, journal.key)) &&
        QFileInfo::exists(deltaJournalPath(moduleRoot, journal.key))) {
        *error = QStringLiteral("cannot remove the finished journal");
        return false;
    }
    return true;
}

// Copies the current entry of `zip` into `out`, at most `expectedSize` bytes, into `digest`.
QString copyEntry(QIODevice *in, QIODevice *out, qint64 expectedSize, Sha256 *digest)
{
    QByteArray piece(COPY_PIECE, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = in->read(piece.data(), piece.size());
        if (count < 0)
            return QStringLiteral("cannot read the entry: %1").arg(in->errorString());
        if (count == 0)
            break;
        total += count;
        // Tested before the write, so `out` never receives more than the declared size, however
        // much the entry unpacks to. An entry that ends too early is caught after the loop.
        if (total > expectedSize)
            return QStringLiteral("it holds more than the %1 bytes declared").arg(expectedSize);
        if (out->write(piece.constData(), count) != count)
            return QStringLiteral("cannot write it: %1").arg(out->errorString());
        digest->add(QByteArrayView(piece.constData(), count));
    }
    if (total != expectedSize)
        return QStringLiteral("it holds %1 bytes, not the %2 declared")
            .arg(total)
            .arg(expectedSize);
    return QString();
}

// Returns the manifest's bytes, still unparsed, or nothing with `error` set. The declared size is
// tested first, so that an oversized manifest is refused before it is unpacked.
std::optional<QByteArray> readManifest(QuaZip &zip, QString *error)
{
    if (!zip.setCurrentFile(DeltaFormat::manifestEntry(), QuaZip::csSensitive)) {
        *error = QStringLiteral("the delta holds no manifest");
        return std::nullopt;
    }
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info) ||
        info.uncompressedSize > quint64(DeltaFormat::MAXIMUM_MANIFEST_SIZE)) {
        *error = QStringLiteral("the delta's manifest is larger than a manifest may be");
        return std::nullopt;
    }
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the delta's manifest");
        return std::nullopt;
    }
    // Asking for one byte more than the limit shows when the entry holds more than its ZIP header
    // declared, while the memory used stays bounded.
    const QByteArray bytes = file.read(DeltaFormat::MAXIMUM_MANIFEST_SIZE + 1);
    file.close();
    // Asked after close() because the ZIP library compares the CRC of a fully read entry when the
    // entry is closed.
    if (bytes.size() > DeltaFormat::MAXIMUM_MANIFEST_SIZE || file.getZipError() != UNZ_OK) {
        *error = QStringLiteral("the delta's manifest is damaged");
        return std::nullopt;
    }
    return bytes;
}

// Makes produced file `file` as `stagedPath`; returns why not.
QString stageFile(QuaZip &zip, const QString &moduleRoot, const DeltaProducedFile &file,
                  const QString &stagedPath)
{
    // The archive has a single current entry, which `in` reads, so files are staged one after
    // another and each entry is closed before the next is selected.
    if (!zip.setCurrentFile(file.entry, QuaZip::csSensitive))
        return QStringLiteral("the delta lacks its entry \"%1\"").arg(file.entry);
    QuaZipFile in(&zip);
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the entry \"%1\"").arg(file.entry);
    QFile out(stagedPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QStringLiteral("cannot write \"%1\": %2").arg(stagedPath, out.errorString());

    Sha256 digest;
    QString problem;
    if (file.patch) {
        QFile base(moduleRoot + QLatin1Char('/') + file.path);
        if (!base.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the base file \"%1\"").arg(file.path);
        // Mapped, not read: the base may be large and only the parts the patch refers to
        // are ever touched.
        const qint64 baseSize = base.size();
        // An empty file cannot be mapped, so an empty base is passed on as a null view of length
        // 0, and only a failed mapping of a non-empty one is an error. The view is valid until
        // unmap(), which therefore follows apply().
        uchar *mapped = baseSize > 0 ? base.map(0, baseSize) : nullptr;
        if (baseSize > 0 && !mapped)
            return QStringLiteral("cannot map the base file \"%1\"").arg(file.path);
        const QByteArrayView baseBytes(reinterpret_cast<const char *>(mapped), baseSize);
        problem = ZstdPatch::apply(baseBytes, &in, &out, file.size, &digest);
        if (mapped)
            base.unmap(mapped);
    } else {
        problem = copyEntry(&in, &out, file.size, &digest);
    }
    // Closing comes before the error query, since a CRC mismatch is reported by the close. An
    // earlier problem is kept because it says more about the cause.
    in.close();
    if (problem.isEmpty() && in.getZipError() != UNZ_OK)
        problem = QStringLiteral("the entry is damaged (its CRC does not match)");
    if (!out.flush())
        problem = QStringLiteral("cannot write \"%1\": %2").arg(stagedPath, out.errorString());
    out.close();
    if (!problem.isEmpty())
        return QStringLiteral("\"%1\": %2").arg(file.path, problem);
    // The last word on the contents, for patched and copied files alike. It also catches a base
    // file that changed after applyDelta() checked it, if that made the result differ.
    if (digest.result() != file.sha256)
        return QStringLiteral("the file \"%1\" made from the delta does not have its digest")
            .arg(file.path);
    // Set last, so a file gets its execute bits only once its contents have matched the digest.
    if (!QFile::setPermissions(stagedPath, permissionsFromMode(file.mode)))
        return QStringLiteral("cannot set the permissions of \"%1\"").arg(file.path);
    return QString();
}

} // namespace

QString deltaStagingPath(const QString &moduleRoot, const QString &key)
{
    return moduleRoot + QStringLiteral("/.") + key + QStringLiteral(".delta-staging");
}

QString deltaJournalPath(const QString &moduleRoot, const QString &key)
{
    return moduleRoot + QStringLiteral("/.") + key + JOURNAL_SUFFIX;
}

DeltaApplication applyDelta(const QString &deltaPath, const QString &moduleRoot, const QString &key,
                            const QString &from, const QString &version)
{
    DeltaApplication result;
    const auto refuse = [&result](const QString &why) {
        result.outcome = DeltaApplication::Outcome::Refused;
        result.reason = why;
        return result;
    };

    const QFileInfo moduleFolder(moduleRoot + QLatin1Char('/') + key);
    if (!moduleFolder.isDir() || moduleFolder.isSymLink())
        return refuse(QStringLiteral("the module's folder is missing"));
    if (QFileInfo::exists(deltaJournalPath(moduleRoot, key)))
        return refuse(QStringLiteral("an earlier change of the module is still unfinished"));

    // The same check as for a full package, before a single entry is read.
    const ArchiveCheck check = checkArchive(deltaPath);
    if (check.verdict == ArchiveCheck::Verdict::Unsafe) {
        return refuse(QStringLiteral("unsafe entry \"%1\": %2").arg(check.entryName, check.reason));
    }
    if (!check.isSafe())
        return refuse(QStringLiteral("the delta cannot be read: %1").arg(check.reason));

    QuaZip zip(deltaPath);
    if (!zip.open(QuaZip::mdUnzip))
        return refuse(QStringLiteral("the delta cannot be opened"));
    QString error;
    const std::optional<QByteArray> manifestBytes = readManifest(zip, &error);
    if (!manifestBytes)
        return refuse(error);
    const std::optional<DeltaManifest> manifest = DeltaManifest::fromJson(*manifestBytes, &error);
    if (!manifest)
        return refuse(error);
    if (manifest->key != key || manifest->from != from || manifest->version != version) {
        return refuse(
            QStringLiteral("the delta joins %1 %2 to %3, not %4 %5 to %6")
                .arg(manifest->key, manifest->from, manifest->version, key, from, version));
    }

    // Every base file as the base version has it, before anything changes.
    for (const DeltaBaseFile &file : manifest->base) {
        const QFileInfo info(moduleRoot + QLatin1Char('/') + file.path);
        if (!info.isFile() || info.isSymLink() || !wayIsClear(moduleRoot, file.path))
            return refuse(QStringLiteral("the base file \"%1\" is missing").arg(file.path));
        if (fileSha256(info.filePath()) != file.sha256) {
            return refuse(QStringLiteral("the base file \"%1\" is not what version %2 has")
                              .arg(file.path, from));
        }
    }
    // Every produced file must be able to take its place.
    QSet<QString> producedPaths;
    for (const DeltaProducedFile &file : manifest->files)
        producedPaths.insert(file.path);
    for (const DeltaProducedFile &file : manifest->files) {
        const QFileInfo target(moduleRoot + QLatin1Char('/') + file.path);
        if (!wayIsClear(moduleRoot, file.path) || (target.isDir() && !target.isSymLink()))
            return refuse(QStringLiteral("\"%1\" cannot be put in place").arg(file.path));
        for (qsizetype slash = file.path.indexOf(QLatin1Char('/')); slash >= 0;
             slash = file.path.indexOf(QLatin1Char('/'), slash + 1)) {
            if (producedPaths.contains(file.path.left(slash)))
                return refuse(
                    QStringLiteral("\"%1\" lies inside another produced file").arg(file.path));
        }
    }

    const QString staging = deltaStagingPath(moduleRoot, key);
    QDir(staging).removeRecursively();
    if (!QDir().mkpath(staging))
        return refuse(QStringLiteral("cannot create the staging folder \"%1\"").arg(staging));

    Journal journal;
    journal.key = key;
    journal.removed = manifest->removed;
    journal.folders = manifest->folders;
    for (qsizetype i = 0; i < manifest->files.size(); ++i) {
        const QString staged = QString::number(i);
        const QString problem =
            stageFile(zip, moduleRoot, manifest->files.at(i), staging + QLatin1Char('/') + staged);
        if (!problem.isEmpty()) {
            QDir(staging).removeRecursively();
            return refuse(problem);
        }
        journal.moves.append({staged, manifest->files.at(i).path});
    }
    zip.close();

    // The commit point: before the journal exists the module is untouched, after it the
    // change is finished whatever happens to this process.
    QSaveFile journalFile(deltaJournalPath(moduleRoot, key));
    const QByteArray journalBytes = journal.toJson();
    if (!journalFile.open(QIODevice::WriteOnly) ||
        journalFile.write(journalBytes) != journalBytes.size() || !journalFile.commit()) {
        QDir(staging).removeRecursively();
        return refuse(
            QStringLiteral("cannot write the journal: %1").arg(journalFile.errorString()));
    }

    result.produced = int(manifest->files.size());
    result.removed = int(manifest->removed.size());
    if (!finishJournal(moduleRoot, journal, &error)) {
        result.outcome = DeltaApplication::Outcome::Interrupted;
        result.reason = error;
        return result;
    }
    result.outcome = DeltaApplication::Outcome::Applied;
    return result;
}

QStringList recoverDeltaApplications(const QString &moduleRoot)
{
    QStringList finished;
    const QDir root(moduleRoot);
    // Journals first: their staging folders are still needed.
    const QStringList journals = root.entryList({QStringLiteral(".*") + JOURNAL_SUFFIX},
                                                QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : journals) {
        const QString key = name.mid(1, name.size() - 1 - JOURNAL_SUFFIX.size());
        const std::optional<Journal> journal =
            Journal::read(moduleRoot + QLatin1Char('/') + name, key);
        QString error;
        if (journal && finishJournal(moduleRoot, *journal, &error))
            finished.append(key);
    }
    // Staging without a committed journal is a delta that never began to change anything.
    const QStringList stagings = root.entryList({QStringLiteral(".*.delta-staging")},
                                                QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : stagings) {
        const QString key = name.mid(1, name.size() - 1 - int(qstrlen(".delta-staging")));
        if (!QFileInfo::exists(deltaJournalPath(moduleRoot, key)))
            QDir(moduleRoot + QLatin1Char('/') + name).removeRecursively();
    }
    return finished;
}
