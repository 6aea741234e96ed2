/*
 * Writes the differences between two full packages into one ZIP and then proves that ZIP by
 * applying it. build() unpacks both packages into a temporary folder, reads each tree into a map
 * from relative path to digest, size and mode, and stops on names Windows would confuse. It then
 * writes the changed files as entries while filling the manifest, which goes in last. Finally it
 * applies the finished ZIP to a second copy of the base and compares the outcome with the new
 * tree. Helpers describe a failure in an error string that fail() wraps and keeps.
 */
#include "deltabuilder.h"

#include "deltaapplier.h"
#include "deltamanifest.h"
#include "entryname.h"
#include "filedigest.h"
#include "zstdpatch.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <quazip/JlCompress.h>
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

namespace {

// One regular file of an unpacked tree. Digest and mode together decide whether it changed between
// the versions; the size later shows whether it was read back in full.
struct TreeFile
{
    QString absolutePath;
    QByteArray sha256;
    qint64 size = 0;
    quint32 mode = 0;
};

// Every file and folder below `root`, by path relative to it.
bool readTree(const QString &root, QMap<QString, TreeFile> *files, QStringList *folders,
              QString *error)
{
    // Hidden and system entries are asked for as well: one left out here would be missing from the
    // manifest and from the final comparison without any error.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = base.relativeFilePath(info.filePath());
        // Tested before isDir(), which follows links and would take a link to a folder for a real
        // folder.
        if (info.isSymLink()) {
            *error = QStringLiteral("\"%1\" is a link").arg(relative);
            return false;
        }
        if (info.isDir()) {
            folders->append(relative);
            continue;
        }
        TreeFile file{info.filePath(), fileSha256(info.filePath(), error), info.size(),
                      DeltaFormat::modeOf(info.permissions())};
        // An empty digest stands for a file that could not be read, and ends the whole reading.
        if (file.sha256.isEmpty())
            return false;
        files->insert(relative, file);
    }
    // Sorting puts a folder ahead of what lies in it, "a" before "a/b", whatever order the
    // iterator gave.
    folders->sort();
    return true;
}

bool unpack(const QString &package, const QString &folder, QString *error)
{
    // extractDir() returns the list of extracted files, and an empty list on failure, so a package
    // without entries counts as a failure too.
    if (JlCompress::extractDir(package, folder).isEmpty()) {
        *error = QStringLiteral("cannot unpack \"%1\"").arg(package);
        return false;
    }
    return true;
}

// Gives the same empty result for an empty file and for one that cannot be opened, so build()
// compares the length of a new file's bytes with its recorded size.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a whole file costs inside the delta: the ZIP deflates it.
qint64 deflatedSize(const QByteArray &bytes)
{
    // Slightly more than the ZIP entry will hold, because qCompress() puts a four-byte length
    // ahead of the data and adds the zlib wrapping.
    return qCompress(bytes, Z_DEFAULT_COMPRESSION).size();
}

bool addEntry(QuaZip &zip, const QString &name, const QByteArray &bytes, bool compress)
{
    QuaZipNewInfo info(name);
    // The same plain permissions for whatever is packed; a file's real mode travels in the
    // manifest instead.
    info.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QuaZipFile file(&zip);
    // A patch is zstd already: stored as it is.
    if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, compress ? Z_DEFLATED : 0,
                   compress ? Z_DEFAULT_COMPRESSION : 0))
        return false;
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    // Asked after close(), which finishes the entry and can itself fail.
    return written && file.getZipError() == ZIP_OK;
}

} // namespace

DeltaBuilder::DeltaBuilder(const QString &key, const QString &fromVersion,
                           const QString &basePackage, const QString &version,
                           const QString &newPackage)
    : key(key)
    , fromVersion(fromVersion)
    , basePackage(basePackage)
    , version(version)
    , newPackage(newPackage)
{}

// Returns false so that a caller can record the reason and leave in one statement.
bool DeltaBuilder::fail(const QString &reason)
{
    failure =
        QStringLiteral("cannot make the delta from %1 to %2: %3").arg(fromVersion, version, reason);
    return false;
}

bool DeltaBuilder::build(const QString &deltaPath)
{
    unusable.clear();
    // Deleted with everything in it on whichever return is taken.
    QTemporaryDir work;
    if (!work.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QString baseRoot = work.filePath(QStringLiteral("base"));
    const QString newRoot = work.filePath(QStringLiteral("new"));
    const QString checkRoot = work.filePath(QStringLiteral("check"));
    QString error;
    if (!unpack(basePackage, baseRoot, &error) || !unpack(newPackage, newRoot, &error))
        return fail(error);

    QMap<QString, TreeFile> baseFiles;
    QMap<QString, TreeFile> newFiles;
    QStringList baseFolders;
    QStringList newFolders;
    if (!readTree(baseRoot, &baseFiles, &baseFolders, &error) ||
        !readTree(newRoot, &newFiles, &newFolders, &error))
        return fail(error);

    // Names of the two versions that Windows would mix up (a file renamed only in letter
    // case, or a name an older tool let through) make no delta at all: loaders refuse such a
    // delta, and take the full package instead.
    EntryNameSet names;
    // One set takes the files of both versions and the folders of the new one, so a clash across
    // versions shows up, such as "Readme.txt" in the base and "README.txt" in the new package.
    // Other kinds of problem do not stop the build here; a path that both versions hold is handed
    // to the set twice.
    for (const QStringList &paths : {baseFiles.keys(), newFiles.keys(), newFolders}) {
        for (const QString &path : paths) {
            EntryNameProblem name = entryNameProblem(path);
            if (name.isNone())
                name = names.add(path);
            if (name.kind == EntryNameProblem::Kind::NotAllowedOnWindows) {
                unusable = name.reason;
                return fail(name.reason);
            }
        }
    }

    DeltaManifest manifest;
    manifest.key = key;
    manifest.from = fromVersion;
    manifest.version = version;
    for (auto it = baseFiles.cbegin(); it != baseFiles.cend(); ++it)
        manifest.base.append({it.key(), it->sha256});
    for (const QString &folder : std::as_const(newFolders)) {
        // The top folder named after the module is left out; the other folders of the new version
        // are listed even if the base has them.
        if (folder != key)
            manifest.folders.append(folder);
    }

    QuaZip zip(deltaPath);
    // Entry names marked as UTF-8, as full packages mark theirs.
    zip.setUtf8Enabled(true);
    if (!zip.open(QuaZip::mdCreate))
        return fail(QStringLiteral("cannot write \"%1\"").arg(deltaPath));
    // Reset here so that a second build() on the same object does not add to the counts of the
    // first.
    added = patched = replaced = removed = 0;
    for (auto it = newFiles.cbegin(); it != newFiles.cend(); ++it) {
        const auto old = baseFiles.constFind(it.key());
        // The mode counts as content: a file with equal bytes but a changed executable bit still
        // goes into the delta.
        if (old != baseFiles.cend() && old->sha256 == it->sha256 && old->mode == it->mode)
            continue;
        DeltaProducedFile produced;
        produced.path = it.key();
        produced.sha256 = it->sha256;
        produced.size = it->size;
        produced.mode = it->mode;
        const QByteArray bytes = readAll(it->absolutePath);
        if (bytes.size() != it->size)
            return fail(QStringLiteral("cannot read \"%1\"").arg(it.key()));
        QByteArray patch;
        if (old != baseFiles.cend()) {
            patch = ZstdPatch::create(readAll(old->absolutePath), bytes);
            // The patch must be strictly smaller to be used: with 900 bytes for the patch and 900
            // for the deflated file, the whole file is stored. A cleared patch is what marks the
            // file as whole from here on.
            if (!patch.isEmpty() && patch.size() >= deflatedSize(bytes))
                patch.clear();
        }
        produced.patch = !patch.isEmpty();
        produced.entry = produced.patch ? DeltaFormat::patchEntry(produced.path) : produced.path;
        if (!addEntry(zip, produced.entry, produced.patch ? patch : bytes, !produced.patch))
            return fail(QStringLiteral("cannot write \"%1\" into the delta").arg(produced.entry));
        manifest.files.append(produced);
        if (old == baseFiles.cend())
            ++added;
        else if (produced.patch)
            ++patched;
        else
            ++replaced;
    }
    for (auto it = baseFiles.cbegin(); it != baseFiles.cend(); ++it) {
        if (!newFiles.contains(it.key())) {
            manifest.removed.append(it.key());
            ++removed;
        }
    }
    // Written last, because the loops above are what fill its lists of produced and removed files.
    if (!addEntry(zip, DeltaFormat::manifestEntry(), manifest.toJson(), true))
        return fail(QStringLiteral("cannot write the manifest into the delta"));
    // Closing writes the ZIP's directory, so its error is known only afterwards, and applyDelta()
    // below needs the finished file.
    zip.close();
    if (zip.getZipError() != ZIP_OK)
        return fail(QStringLiteral("cannot finish \"%1\"").arg(deltaPath));

    // Verified the way a loader applies it, on a copy of the base version.
    if (!unpack(basePackage, checkRoot, &error))
        return fail(error);
    const DeltaApplication applied = applyDelta(deltaPath, checkRoot, key, fromVersion, version);
    if (!applied.applied())
        return fail(QStringLiteral("applying it to %1 fails: %2").arg(fromVersion, applied.reason));
    QMap<QString, TreeFile> checkFiles;
    QStringList checkFolders;
    if (!readTree(checkRoot, &checkFiles, &checkFolders, &error))
        return fail(error);
    // Both maps are sorted by path, so comparing the key lists finds a file that is missing as
    // well as one that should have been removed.
    if (checkFiles.keys() != newFiles.keys())
        return fail(QStringLiteral("applying it does not give the files of %1").arg(version));
    for (auto it = newFiles.cbegin(); it != newFiles.cend(); ++it) {
        // value() returns a copy; binding it to a const reference keeps that copy alive for the
        // rest of this round.
        const TreeFile &made = checkFiles.value(it.key());
        if (made.sha256 != it->sha256 || made.mode != it->mode)
            return fail(QStringLiteral("applying it gives another \"%1\"").arg(it.key()));
    }
    return true;
}
