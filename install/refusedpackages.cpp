/*
 * Keeps the refusals as a short text record that is loaded whole, changed in memory and written
 * back whole. Both changing calls start from the filtered result of read(), so a line that fails
 * its checks is gone after the next rewrite. Nothing is cached between calls; the file is the only
 * state.
 */
#include "refusedpackages.h"

#include "versioncompare.h"

#include "filelinks.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace {

// Nine modules of a key, a version and a digest each need a few hundred bytes.
constexpr qint64 MAX_RECORD_BYTES = 16 * 1024;
constexpr qsizetype SHA256_BYTES = 32;

bool isSha256Hex(const QByteArray &text)
{
    // Two digits per byte make 64 characters. Upper-case digits are refused; toHex() in write()
    // produces lower case.
    if (text.size() != 2 * SHA256_BYTES)
        return false;
    return std::all_of(text.cbegin(), text.cend(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Attempt write(const QString &userModulePath, const QList<RefusedPackage> &refused)
{
    const QString path = RefusedPackages::recordPath(userModulePath);
    if (refused.isEmpty()) {
        // exists() follows links, so a dangling link at the record's place also counts as absent
        // and is cleared here.
        if (!QFileInfo::exists(path))
            return FileLinks::removeLink(path);
        if (QFile::remove(path))
            return Attempt::success();
        return Attempt::failure(QStringLiteral("cannot remove \"%1\"").arg(path));
    }
    QByteArray text;
    for (const RefusedPackage &package : refused)
        text += package.key.toUtf8() + ',' + package.version.toUtf8() + ',' +
                package.sha256.toHex() + '\n';
    // QSaveFile would write through a link planted at the record's place.
    QSaveFile file(path);
    if (FileLinks::openSaveFile(file, QIODevice::WriteOnly) && file.write(text) == text.size() &&
        file.commit())
        return Attempt::success();
    return Attempt::failure(
        QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString()));
}

} // namespace

namespace RefusedPackages {

QString recordPath(const QString &userModulePath)
{
    return userModulePath + QStringLiteral("/refused.versions");
}

QList<RefusedPackage> read(const QString &userModulePath, const QStringList &keys)
{
    QList<RefusedPackage> refused;
    QFile file(recordPath(userModulePath));
    if (!file.open(QIODevice::ReadOnly))
        return refused;
    // The one extra byte tells an overlong file from one of exactly 16384 bytes. If an overlong
    // text has no line break, lastIndexOf() gives -1 and the cut below leaves nothing.
    QByteArray text = file.read(MAX_RECORD_BYTES + 1);
    // A record longer than any this loader writes is not its own; its last line may be cut.
    if (text.size() > MAX_RECORD_BYTES)
        text.truncate(text.lastIndexOf('\n') + 1);
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() != 3)
            continue;
        const RefusedPackage package{QString::fromUtf8(fields.at(0)),
                                     QString::fromUtf8(fields.at(1)),
                                     QByteArray::fromHex(fields.at(2))};
        // The raw field is checked rather than the decoded digest, because fromHex() skips
        // characters that are not hex digits and could make a malformed field look valid.
        if (!keys.contains(package.key) || !isRecordableVersion(package.version) ||
            !isSha256Hex(fields.at(2)))
            continue;
        // One refusal per module: the last line counts.
        refused.removeIf([&package](const RefusedPackage &r) { return r.key == package.key; });
        refused.append(package);
    }
    return refused;
}

Attempt remember(const QString &userModulePath, const QStringList &keys,
                 const RefusedPackage &refused)
{
    // An unreadable or absent record reads as an empty list, so the first refusal creates the
    // file.
    QList<RefusedPackage> all = read(userModulePath, keys);
    all.removeIf([&refused](const RefusedPackage &r) { return r.key == refused.key; });
    all.append(refused);
    return write(userModulePath, all);
}

Attempt forget(const QString &userModulePath, const QStringList &keys, const QString &key)
{
    QList<RefusedPackage> all = read(userModulePath, keys);
    // removeIf() returns how many entries went; with none, the file is not rewritten.
    if (all.removeIf([&key](const RefusedPackage &r) { return r.key == key; }) == 0)
        return Attempt::success();
    return write(userModulePath, all);
}

} // namespace RefusedPackages
