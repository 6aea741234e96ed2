/*
 * Turns a delta package's manifest into JSON and back, and holds the path and permission rules
 * used for it. Writing trusts the struct and checks nothing; reading goes through the sections in
 * a fixed order and stops at the first fault, so a caller gets either a fully checked manifest or
 * none. The key comes first because each path is judged against it, base files come before
 * produced ones because patches refer to them, and produced files before removed ones so that a
 * clash shows. A last pass over all the paths together catches spellings that differ only in
 * letter case.
 */
#include "deltamanifest.h"

#include "entryname.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

// Written by toJson() and compared exactly in fromJson(), so changing this text makes manifests
// already published unreadable.
const QString FORMAT = QStringLiteral("tolvar-delta-v1");
// More entries than any module has; a manifest past it is not taken seriously.
constexpr qsizetype MAXIMUM_ENTRIES = 200000;
// A single file the loader would write; larger files come in full packages.
constexpr qint64 MAXIMUM_FILE_SIZE = qint64(4) * 1024 * 1024 * 1024;

std::optional<QByteArray> digestFrom(const QJsonValue &value)
{
    const QString text = value.toString();
    // A missing or non-string value reads as empty text and fails here as well. Two hexadecimal
    // characters stand for one byte, hence 64 for a digest of 32.
    if (text.size() != 64)
        return std::nullopt;
    for (const QChar c : text) {
        // Capital "A" to "F" are refused: toJson() writes digests with toHex(), which gives lower
        // case.
        if (!(c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return std::nullopt;
    }
    return QByteArray::fromHex(text.toLatin1());
}

} // namespace

namespace DeltaFormat {

QString manifestEntry()
{
    return QStringLiteral("tolvar-delta.json");
}

QString patchEntry(const QString &path)
{
    // The path keeps its key, so "abc/a.bin" has its patch in "patches/abc/a.bin".
    return QStringLiteral("patches/") + path;
}

QString pathProblem(const QString &key, const QString &path)
{
    // Covers absolute paths, drive letters, backslashes, ".." and names Windows cannot write. It
    // lets empty and "." components through, which the checks below then refuse.
    const EntryNameProblem name = entryNameProblem(path);
    if (!name.isNone())
        return name.reason;
    // The "/" is part of the prefix, so for the key "abc" the path "abcd/x" is outside. The size
    // test refuses the bare "abc/", whose 4 characters equal 3 + 1.
    if (!path.startsWith(key + QLatin1Char('/')) || path.size() == key.size() + 1)
        return QStringLiteral("it lies outside the module's folder \"%1\"").arg(key);
    if (path.endsWith(QLatin1Char('/')) || path.contains(QStringLiteral("//")))
        return QStringLiteral("it has an empty path component");
    // With ".." already refused above, "." is what this still finds. "abc/./x" and "abc/x" are one
    // file but two strings, and the duplicate checks in fromJson() compare strings.
    for (const QString &component : path.split(QLatin1Char('/'))) {
        if (component == QLatin1String(".") || component == QLatin1String(".."))
            return QStringLiteral("it has a \"%1\" component").arg(component);
    }
    return QString();
}

quint32 modeOf(QFileDevice::Permissions permissions)
{
    // The Owner flags alone give the first digit; the User flags are not read. Read and write for
    // the owner with read for group and others gives 0400 + 0200 + 040 + 04 = 0644.
    quint32 mode = 0;
    mode |= permissions.testFlag(QFileDevice::ReadOwner) ? 0400 : 0;
    mode |= permissions.testFlag(QFileDevice::WriteOwner) ? 0200 : 0;
    mode |= permissions.testFlag(QFileDevice::ExeOwner) ? 0100 : 0;
    mode |= permissions.testFlag(QFileDevice::ReadGroup) ? 040 : 0;
    mode |= permissions.testFlag(QFileDevice::WriteGroup) ? 020 : 0;
    mode |= permissions.testFlag(QFileDevice::ExeGroup) ? 010 : 0;
    mode |= permissions.testFlag(QFileDevice::ReadOther) ? 04 : 0;
    mode |= permissions.testFlag(QFileDevice::WriteOther) ? 02 : 0;
    mode |= permissions.testFlag(QFileDevice::ExeOther) ? 01 : 0;
    return mode;
}

// Bits above 0777 are ignored. For any mode up to 0777, modeOf() gives back the same number, since
// it does not look at the User flags added here.
QFileDevice::Permissions permissionsOf(quint32 mode)
{
    QFileDevice::Permissions permissions;
    if (mode & 0400)
        permissions |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200)
        permissions |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0100)
        permissions |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (mode & 040)
        permissions |= QFileDevice::ReadGroup;
    if (mode & 020)
        permissions |= QFileDevice::WriteGroup;
    if (mode & 010)
        permissions |= QFileDevice::ExeGroup;
    if (mode & 04)
        permissions |= QFileDevice::ReadOther;
    if (mode & 02)
        permissions |= QFileDevice::WriteOther;
    if (mode & 01)
        permissions |= QFileDevice::ExeOther;
    return permissions;
}

} // namespace DeltaFormat

QByteArray DeltaManifest::toJson() const
{
    QJsonArray baseArray;
    for (const DeltaBaseFile &file : base) {
        baseArray.append(
            QJsonObject{{QStringLiteral("path"), file.path},
                        {QStringLiteral("sha256"), QString::fromLatin1(file.sha256.toHex())}});
    }
    QJsonArray fileArray;
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, far above the 2^32
    // bytes fromJson() accepts as a size. The mode appears in decimal: 0644 is written as 420.
    for (const DeltaProducedFile &file : files) {
        fileArray.append(
            QJsonObject{{QStringLiteral("path"), file.path},
                        {QStringLiteral("sha256"), QString::fromLatin1(file.sha256.toHex())},
                        {QStringLiteral("size"), double(file.size)},
                        {QStringLiteral("mode"), double(file.mode)},
                        {QStringLiteral("entry"), file.entry},
                        {QStringLiteral("patch"), file.patch}});
    }
    const QJsonObject manifest{{QStringLiteral("format"), FORMAT},
                               {QStringLiteral("key"), key},
                               {QStringLiteral("from"), from},
                               {QStringLiteral("version"), version},
                               {QStringLiteral("base"), baseArray},
                               {QStringLiteral("files"), fileArray},
                               {QStringLiteral("folders"), QJsonArray::fromStringList(folders)},
                               {QStringLiteral("removed"), QJsonArray::fromStringList(removed)}};
    return QJsonDocument(manifest).toJson(QJsonDocument::Compact);
}

std::optional<DeltaManifest> DeltaManifest::fromJson(const QByteArray &json, QString *error)
{
    // Writes through `error` without testing it, so callers must pass a valid pointer. On success
    // the string is left as it was.
    const auto refuse = [error](const QString &why) {
        *error = why;
        return std::optional<DeltaManifest>();
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(QStringLiteral("the manifest is not a JSON object"));
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("format")).toString() != FORMAT)
        return refuse(QStringLiteral("the manifest is not of the format %1").arg(FORMAT));

    DeltaManifest manifest;
    // Of these three only the key is judged here; `from` and `version` are handed on as read.
    manifest.key = object.value(QStringLiteral("key")).toString();
    manifest.from = object.value(QStringLiteral("from")).toString();
    manifest.version = object.value(QStringLiteral("version")).toString();
    // A key is usable when a file directly under it would be: ".." fails as "../x", and a device
    // name fails as a component. The "/" needs its own test, because "a/b" would pass as the
    // prefix of "a/b/x". This has to precede the loops, which build their prefix from the key.
    if (manifest.key.isEmpty() || manifest.key.contains(QLatin1Char('/')) ||
        !DeltaFormat::pathProblem(manifest.key, manifest.key + QStringLiteral("/x")).isEmpty())
        return refuse(QStringLiteral("the manifest names no usable module key"));

    // A section that is missing or not an array reads as an empty list.
    const QJsonArray baseArray = object.value(QStringLiteral("base")).toArray();
    const QJsonArray fileArray = object.value(QStringLiteral("files")).toArray();
    const QJsonArray folderArray = object.value(QStringLiteral("folders")).toArray();
    const QJsonArray removedArray = object.value(QStringLiteral("removed")).toArray();
    // Tested before any loop runs, so it also bounds the sets and lists built below. Exactly
    // 200000 entries still pass.
    if (baseArray.size() + fileArray.size() + folderArray.size() + removedArray.size() >
        MAXIMUM_ENTRIES)
        return refuse(QStringLiteral("the manifest lists more entries than any module has"));

    // Returns the path even when it is refused, so each caller must look at `why` before using it.
    // `why` is only ever set, not cleared; that works because the first refusal ends the reading.
    const auto checkedPath = [&manifest](const QJsonValue &value, QString *why) {
        const QString path = value.toString();
        const QString problem = DeltaFormat::pathProblem(manifest.key, path);
        if (!problem.isEmpty())
            *why = QStringLiteral("the manifest path \"%1\" is refused: %2").arg(path, problem);
        return path;
    };

    QString why;
    QSet<QString> basePaths;
    for (const QJsonValue &value : baseArray) {
        // An element that is not an object becomes an empty one, whose empty path checkedPath()
        // refuses.
        const QJsonObject entry = value.toObject();
        DeltaBaseFile file;
        file.path = checkedPath(entry.value(QStringLiteral("path")), &why);
        if (!why.isEmpty())
            return refuse(why);
        const std::optional<QByteArray> digest = digestFrom(entry.value(QStringLiteral("sha256")));
        if (!digest)
            return refuse(
                QStringLiteral("the base file \"%1\" has no SHA-256 digest").arg(file.path));
        // Exact repeats have to be caught here, since EntryNameSet accepts the same spelling any
        // number of times.
        if (basePaths.contains(file.path))
            return refuse(QStringLiteral("the base file \"%1\" is listed twice").arg(file.path));
        basePaths.insert(file.path);
        file.sha256 = *digest;
        manifest.base.append(file);
    }

    QSet<QString> producedPaths;
    for (const QJsonValue &value : fileArray) {
        const QJsonObject entry = value.toObject();
        DeltaProducedFile file;
        file.path = checkedPath(entry.value(QStringLiteral("path")), &why);
        if (!why.isEmpty())
            return refuse(why);
        const std::optional<QByteArray> digest = digestFrom(entry.value(QStringLiteral("sha256")));
        if (!digest)
            return refuse(QStringLiteral("the file \"%1\" has no SHA-256 digest").arg(file.path));
        file.sha256 = *digest;
        // The default of -1 makes a missing or non-numeric value fail the range tests below.
        const double size = entry.value(QStringLiteral("size")).toDouble(-1);
        const double mode = entry.value(QStringLiteral("mode")).toDouble(-1);
        // The range is tested first, so that the cast to qint64 is defined. The cast then finds
        // fractions: 10.5 becomes 10, which differs, and is refused.
        if (size < 0 || size > double(MAXIMUM_FILE_SIZE) || size != double(qint64(size)))
            return refuse(QStringLiteral("the file \"%1\" has no usable size").arg(file.path));
        // 0777 is 511 in decimal, so set-user-ID and similar bits are refused: 04755 arrives as
        // 2541.
        if (mode < 0 || mode > 0777 || mode != double(int(mode)))
            return refuse(QStringLiteral("the file \"%1\" has no usable mode").arg(file.path));
        file.size = qint64(size);
        file.mode = quint32(mode);
        file.patch = entry.value(QStringLiteral("patch")).toBool();
        file.entry = entry.value(QStringLiteral("entry")).toString();
        // The entry follows entirely from the path and the patch flag, so a manifest cannot point
        // a file at some other entry. A missing flag reads as false and means a whole file.
        const QString expectedEntry = file.patch ? DeltaFormat::patchEntry(file.path) : file.path;
        if (file.entry != expectedEntry)
            return refuse(QStringLiteral("the file \"%1\" names the entry \"%2\"")
                              .arg(file.path, file.entry));
        // Needs the complete set of base paths, which is why the base loop runs first. The
        // spelling must match exactly.
        if (file.patch && !basePaths.contains(file.path))
            return refuse(
                QStringLiteral("the file \"%1\" is a patch of no listed base file").arg(file.path));
        if (producedPaths.contains(file.path))
            return refuse(QStringLiteral("the file \"%1\" is produced twice").arg(file.path));
        producedPaths.insert(file.path);
        manifest.files.append(file);
    }

    for (const QJsonValue &value : folderArray) {
        // pathProblem() refuses a trailing "/" and also the module's own folder: "abc" does not
        // start with "abc/". Appending before the test does no harm, as a refusal drops the whole
        // manifest.
        manifest.folders.append(checkedPath(value, &why));
        if (!why.isEmpty())
            return refuse(why);
    }
    for (const QJsonValue &value : removedArray) {
        const QString path = checkedPath(value, &why);
        if (!why.isEmpty())
            return refuse(why);
        // The result of such a pair would depend on whether writing or removing came last.
        if (producedPaths.contains(path))
            return refuse(QStringLiteral("the file \"%1\" is both produced and removed").arg(path));
        manifest.removed.append(path);
    }

    // Every path the delta names lands in one folder on Windows, which does not tell letter
    // cases apart: a file renamed only in case would be written and then removed there.
    QStringList named;
    for (const DeltaBaseFile &file : std::as_const(manifest.base))
        named.append(file.path);
    for (const DeltaProducedFile &file : std::as_const(manifest.files))
        named.append(file.path);
    named += manifest.folders;
    named += manifest.removed;
    EntryNameSet names;
    for (const QString &path : std::as_const(named)) {
        // A file that is both in the base and produced comes by twice in one spelling, which is
        // accepted. "abc/Readme.txt" beside "abc/readme.txt" is refused, and so are "abc/Lib/a"
        // and "abc/lib/b", because parent folders are compared too.
        const EntryNameProblem problem = names.add(path);
        if (!problem.isNone())
            return refuse(
                QStringLiteral("the manifest's paths are refused: %1").arg(problem.reason));
    }
    return manifest;
}
