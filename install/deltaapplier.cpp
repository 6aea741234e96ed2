/*
 * Brings an installed module from one version to the next using a ZIP that holds a manifest, whole
 * files and patches. The work runs in a fixed order: check the archive, the manifest, the base
 * files, the targets and the free space, then make the new files in a staging folder, then commit.
 * Until the commit the module's own files are only read, so each earlier problem is simply
 * returned as a refusal. Both applyDelta() forms run the same steps and differ in who owns the
 * staging and whether a file list is staged.
 */
#include "deltaapplier.h"

#include "archivecheck.h"
#include "deltamanifest.h"
#include "filedigest.h"
#include "fileutils.h"
#include "installedfiles.h"
#include "packagezip.h"
#include "stagedinstall.h"
#include "zstdpatch.h"

#include "filelinks.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <optional>

namespace {

// Bounds the memory used for an entry, whatever its size.
constexpr qint64 COPY_PIECE = 1024 * 1024;

// True when every folder between `root` and `path` that exists is a real folder: a link or a
// file on the way would send the write elsewhere or make it fail half-way through the moves.
bool wayIsClear(const QString &root, const QString &relativePath)
{
    const QStringList components = relativePath.split(QLatin1Char('/'));
    QString folder = root;
    // Stops before the last component, which the callers judge themselves: for "a/b/c.txt" only
    // "a" and "a/b" are looked at. A folder that does not exist yet is fine.
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        folder += QLatin1Char('/') + components.at(i);
        const QFileInfo info(folder);
        // The link test stands apart from exists(), which follows links: a dangling link would
        // otherwise pass as a folder still to be created.
        if (FileLinks::isLink(info) || (info.exists() && !info.isDir()))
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
        // Tested before the write, so the staged file never grows past its declared size.
        if (total > expectedSize)
            return QStringLiteral("it holds more than the %1 bytes declared").arg(expectedSize);
        if (out->write(piece.constData(), count) != count)
            return QStringLiteral("cannot write it: %1").arg(out->errorString());
        // Hashing the bytes as they pass saves reading the finished file again.
        digest->add(QByteArrayView(piece.constData(), count));
    }
    if (total != expectedSize)
        return QStringLiteral("it holds %1 bytes, not the %2 declared")
            .arg(total)
            .arg(expectedSize);
    return QString();
}

// The size limit is applied twice: to the size the directory declares, before anything is
// decompressed, and to the bytes that really come out.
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
    // Asks for one byte more than allowed, so that a manifest over the limit shows as too long and
    // is not silently cut to a text of permitted length.
    const QByteArray bytes = file.read(DeltaFormat::MAXIMUM_MANIFEST_SIZE + 1);
    // Closed before the status is read, because the library compares the CRC when the entry is
    // closed.
    file.close();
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
    // Moves the archive's current entry, so files are staged one after the other from the same
    // `zip`.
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
        // The installed file serves as the patch's base and is opened for reading only; the result
        // goes to `stagedPath`.
        QFile base(moduleRoot + QLatin1Char('/') + file.path);
        if (!base.open(QIODevice::ReadOnly))
            return QStringLiteral("cannot read the base file \"%1\"").arg(file.path);
        // Mapped, not read: the base may be large and only the parts the patch refers to
        // are ever touched.
        const qint64 baseSize = base.size();
        // An empty file cannot be mapped, so a base of size 0 becomes an empty view and a null
        // pointer is an error only for a larger one.
        uchar *mapped = baseSize > 0 ? base.map(0, baseSize) : nullptr;
        if (baseSize > 0 && !mapped)
            return QStringLiteral("cannot map the base file \"%1\"").arg(file.path);
        const QByteArrayView baseBytes(reinterpret_cast<const char *>(mapped), baseSize);
        problem = ZstdPatch::apply(baseBytes, &in, &out, file.size, &digest);
        // The view is not used after this point; it would refer to memory no longer mapped.
        if (mapped)
            base.unmap(mapped);
    } else {
        problem = copyEntry(&in, &out, file.size, &digest);
    }
    in.close();
    if (problem.isEmpty() && in.getZipError() != UNZ_OK)
        problem = QStringLiteral("the entry is damaged (its CRC does not match)");
    // Buffered bytes may reach the disk only now, so a full disk can show up here after every
    // write() has succeeded.
    if (!out.flush())
        problem = QStringLiteral("cannot write \"%1\": %2").arg(stagedPath, out.errorString());
    out.close();
    if (!problem.isEmpty())
        return QStringLiteral("\"%1\": %2").arg(file.path, problem);
    // The deciding test for copied and patched files alike: the CRC covers only what the entry
    // holds, while this digest covers the file as it was made.
    if (digest.result() != file.sha256)
        return QStringLiteral("the file \"%1\" made from the delta does not have its digest")
            .arg(file.path);
    // Set once the content is written and the file closed, so a read-only mode cannot get in the
    // way of writing.
    if (!QFile::setPermissions(stagedPath, DeltaFormat::permissionsOf(file.mode)))
        return QStringLiteral("cannot set the permissions of \"%1\"").arg(file.path);
    return QString();
}

// The files of the version the delta makes: those of the base it keeps, and those it makes.
QStringList filesOfNewVersion(const DeltaManifest &manifest)
{
    // A set, because a patched file is in both lists. Base {a, b}, produced {b, c} and removed {a}
    // give {b, c}, in no particular order.
    QSet<QString> files;
    for (const DeltaBaseFile &file : manifest.base)
        files.insert(file.path);
    for (const DeltaProducedFile &file : manifest.files)
        files.insert(file.path);
    for (const QString &path : manifest.removed)
        files.remove(path);
    return QStringList(files.cbegin(), files.cend());
}

DeltaApplication applyStaged(const QString &deltaPath, const QString &moduleRoot,
                             const QString &key, const QString &from, const QString &version,
                             StagedInstall &staging, bool listInstalledFiles)
{
    DeltaApplication result;
    // Fills the shared `result` and returns a copy, so each check below can refuse in a single
    // statement.
    const auto refuse = [&result](const QString &why) {
        result.outcome = DeltaApplication::Outcome::Refused;
        result.reason = why;
        return result;
    };

    const QFileInfo moduleFolder(moduleRoot + QLatin1Char('/') + key);
    if (!moduleFolder.isDir() || FileLinks::isLink(moduleFolder))
        return refuse(QStringLiteral("the module's folder is missing"));
    // With a journal still present the files may be a mix of two versions, and a second change
    // must not be started on top of it.
    if (StagedInstall::hasJournal(moduleRoot, key))
        return refuse(QStringLiteral("an earlier change of the module is still unfinished"));

    // The same check as for a full package, before a single entry is read.
    const ArchiveCheck check = checkArchive(deltaPath);
    // These two verdicts come with an entry name to report; an unreadable archive has only a
    // reason and is handled next.
    if (check.verdict == ArchiveCheck::Verdict::Unsafe ||
        check.verdict == ArchiveCheck::Verdict::NotAllowedOnWindows) {
        return refuse(QStringLiteral("unsafe entry \"%1\": %2").arg(check.entryName, check.reason));
    }
    if (!check.isSafe())
        return refuse(QStringLiteral("the delta cannot be read: %1").arg(check.reason));

    QuaZip zip(deltaPath);
    QString error;
    if (!openPackageZip(zip, &error))
        return refuse(QStringLiteral("the delta cannot be opened: %1").arg(error));
    const std::optional<QByteArray> manifestBytes = readManifest(zip, &error);
    if (!manifestBytes)
        return refuse(error);
    const std::optional<DeltaManifest> manifest = DeltaManifest::fromJson(*manifestBytes, &error);
    if (!manifest)
        return refuse(error);
    // All three must match exactly: a delta from 1.0 to 1.1 is of no use to a module at 0.9, nor
    // when 1.2 is wanted.
    if (manifest->key != key || manifest->from != from || manifest->version != version) {
        return refuse(
            QStringLiteral("the delta joins %1 %2 to %3, not %4 %5 to %6")
                .arg(manifest->key, manifest->from, manifest->version, key, from, version));
    }

    // Every base file as the base version has it, before anything changes.
    for (const DeltaBaseFile &file : manifest->base) {
        const QFileInfo info(moduleRoot + QLatin1Char('/') + file.path);
        // isFile() follows links, so a link to a regular file needs the separate test.
        if (!info.isFile() || FileLinks::isLink(info) || !wayIsClear(moduleRoot, file.path))
            return refuse(QStringLiteral("the base file \"%1\" is missing").arg(file.path));
        // Files the delta does not touch become part of the new version as they are, so a locally
        // changed one would leave a version that matches no release.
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
        // A real folder in the target's place blocks it; an existing file does not, nor does a
        // link.
        if (!wayIsClear(moduleRoot, file.path) || (target.isDir() && !FileLinks::isLink(target)))
            return refuse(QStringLiteral("\"%1\" cannot be put in place").arg(file.path));
        // Walks through the parents of the path: for "a/b/c" it asks for "a" and then "a/b". The
        // disk cannot show this clash, since neither file may exist yet.
        for (qsizetype slash = file.path.indexOf(QLatin1Char('/')); slash >= 0;
             slash = file.path.indexOf(QLatin1Char('/'), slash + 1)) {
            if (producedPaths.contains(file.path.left(slash)))
                return refuse(
                    QStringLiteral("\"%1\" lies inside another produced file").arg(file.path));
        }
    }

    // The files it makes must fit beside the module before any is made, as for a full package.
    quint64 declaredBytes = 0;
    // Adds up the sizes of the finished files, not of the entries, as a patch can be far smaller
    // than what it produces.
    for (const DeltaProducedFile &file : manifest->files)
        declaredBytes += quint64(file.size);
    quint64 needed = 0;
    qint64 available = 0;
    if (!hasRoomFor(moduleRoot, declaredBytes, &needed, &available)) {
        return refuse(QStringLiteral("no space: its files need %1 bytes, %2 are free")
                          .arg(needed)
                          .arg(available));
    }

    // Made beside the module through the same staging and journal as a full package.
    if (!staging.begin())
        return refuse(staging.errorString());
    const QString stagingPath = staging.stagingPath();
    // Folders are listed on their own because one without any produced file would not come into
    // being in the loop below.
    for (const QString &folder : manifest->folders) {
        if (!QDir().mkpath(stagingPath + QLatin1Char('/') + folder))
            return refuse(QStringLiteral("cannot create the staged folder \"%1\"").arg(folder));
    }
    for (const DeltaProducedFile &file : manifest->files) {
        const QString staged = stagingPath + QLatin1Char('/') + file.path;
        // A produced file's folder is made here even if the manifest does not list it.
        if (!QDir().mkpath(QFileInfo(staged).path()))
            return refuse(
                QStringLiteral("cannot create the staged folder of \"%1\"").arg(file.path));
        const QString problem = stageFile(zip, moduleRoot, file, staged);
        if (!problem.isEmpty())
            return refuse(problem);
    }
    zip.close();
    for (const QString &path : manifest->removed)
        staging.addRemoval(path);
    // The same list of the module's files as a full package of the new version leaves.
    QString listError;
    // Staged before the commit, so that the list takes effect together with the files it names.
    if (listInstalledFiles &&
        !InstalledFiles::stageList(stagingPath, key, filesOfNewVersion(*manifest), &listError))
        return refuse(listError);

    // The commit point: before the journal exists the module is untouched, after it the
    // change is finished whatever happens to this process.
    if (!staging.commit()) {
        // The journal decides the outcome. Without it nothing was changed and this is an ordinary
        // refusal; with it the change has begun, and reporting a refusal would wrongly tell the
        // caller that the old version is intact.
        if (!staging.journalWritten())
            return refuse(staging.errorString());
        result.outcome = DeltaApplication::Outcome::Interrupted;
        result.reason = staging.errorString();
        return result;
    }
    // The counts are filled in only on success; any other outcome returns without setting them.
    result.produced = int(manifest->files.size());
    result.removed = int(manifest->removed.size());
    result.outcome = DeltaApplication::Outcome::Applied;
    return result;
}

} // namespace

DeltaApplication applyDelta(const QString &deltaPath, const QString &moduleRoot, const QString &key,
                            const QString &from, const QString &version, StagedInstall &staging)
{
    // The caller owns `staging` and decides when to call finish() and forget(); neither happens
    // here, even after success.
    return applyStaged(deltaPath, moduleRoot, key, from, version, staging, true);
}

DeltaApplication applyDelta(const QString &deltaPath, const QString &moduleRoot, const QString &key,
                            const QString &from, const QString &version)
{
    // A trial leaves the module's files only: no list of them, which only installs keep.
    StagedInstall staging(moduleRoot, key);
    const DeltaApplication result =
        applyStaged(deltaPath, moduleRoot, key, from, version, staging, false);
    // After a refusal or an interruption neither call is made, so an interrupted change is not
    // forgotten here.
    if (result.applied()) {
        staging.finish();
        staging.forget();
    }
    return result;
}
