/*
 * Tracks the loader's saved packages in a JSON array of name, size and modification time, kept in
 * the download folder itself. Each query loads the record afresh and compares its entries with the
 * files on disk, so an entry stops counting once its file changes, even before it is dropped. Both
 * remember() and prune() filter through current() and write back through store().
 */
#include "savedpackages.h"

#include "filelinks.h"
#include "saveleftovers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace SavedPackages {

namespace {

constexpr qint64 MAXIMUM_RECORD_SIZE = 256 * 1024;
// Enough for every module's package several times over.
constexpr int MAXIMUM_ENTRIES = 64;

// A size of -1 stands for "no regular file here" and never matches, whatever the record says.
struct Entry
{
    QString name;
    qint64 size = -1;
    qint64 modifiedMs = -1;
};

Entry describe(const QString &name, const QString &path)
{
    const QFileInfo info(path);
    // isFile() follows links, so the link test is needed to keep a link to a regular file from
    // being described by its target.
    if (!info.isFile() || info.isSymLink())
        return {name, -1, -1};
    return {name, info.size(), info.lastModified().toMSecsSinceEpoch()};
}

bool matches(const Entry &recorded, const QString &folder)
{
    // The recorded size alone is not enough: a record may hold -1, which would equal the -1 of a
    // missing file, hence the test for now.size >= 0.
    const Entry now = describe(recorded.name, QDir(folder).filePath(recorded.name));
    return now.size >= 0 && now.size == recorded.size && now.modifiedMs == recorded.modifiedMs;
}

QList<Entry> load(const QString &folder)
{
    QFile file(QDir(folder).filePath(recordName()));
    QList<Entry> entries;
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAXIMUM_RECORD_SIZE)
        return entries;
    // Text that is not JSON, or has no array at its top level, gives an empty array and so no
    // entries.
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
    for (const QJsonValue &value : array) {
        const QJsonObject object = value.toObject();
        // JSON numbers are read as doubles, exact for whole numbers up to 2^53, which leaves ample
        // room for sizes and millisecond times. A missing or non-numeric field becomes -1.
        Entry entry{object.value(QLatin1String("name")).toString(),
                    qint64(object.value(QLatin1String("size")).toDouble(-1)),
                    qint64(object.value(QLatin1String("modified")).toDouble(-1))};
        // Only bare names: the record cannot make a file outside the folder ours.
        if (!entry.name.isEmpty() && QFileInfo(entry.name).fileName() == entry.name &&
            !entry.name.contains(QLatin1Char('\\')) && entries.size() < MAXIMUM_ENTRIES)
            entries.append(entry);
    }
    return entries;
}

Attempt store(const QString &folder, const QList<Entry> &entries)
{
    const QString path = QDir(folder).filePath(recordName());
    SaveLeftovers::remove(path);
    if (entries.isEmpty()) {
        // A failed removal is still a success when there was no file to remove.
        if (QFile::remove(path) || !QFileInfo::exists(path))
            return Attempt::success();
        return Attempt::failure(QStringLiteral("cannot remove \"%1\"").arg(path));
    }
    QJsonArray array;
    for (const Entry &entry : entries) {
        QJsonObject object;
        object.insert(QLatin1String("name"), entry.name);
        object.insert(QLatin1String("size"), double(entry.size));
        object.insert(QLatin1String("modified"), double(entry.modifiedMs));
        array.append(object);
    }
    QSaveFile file(path);
    const QByteArray text = QJsonDocument(array).toJson(QJsonDocument::Compact);
    if (FileLinks::openSaveFile(file, QIODevice::WriteOnly) && file.write(text) == text.size() &&
        file.commit())
        return Attempt::success();
    return Attempt::failure(
        QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString()));
}

// Entries that still match their files, without the one named `except`; an empty `except` leaves
// out none, since load() drops empty names.
QList<Entry> current(const QString &folder, const QString &except)
{
    QList<Entry> kept;
    for (const Entry &entry : load(folder)) {
        if (entry.name != except && matches(entry, folder))
            kept.append(entry);
    }
    return kept;
}

} // namespace

QString defaultFolder()
{
    return QDir::homePath() + QStringLiteral("/Downloads");
}

QString recordName()
{
    return QStringLiteral(".tolvar-saved");
}

bool isOwn(const QString &folder, const QString &name)
{
    for (const Entry &entry : load(folder)) {
        if (entry.name == name && matches(entry, folder))
            return true;
    }
    return false;
}

Attempt remember(const QString &folder, const QString &name, const QString &renamedFrom)
{
    // The old entry for `name` goes first, so saving under the same name again replaces it instead
    // of adding a duplicate.
    QList<Entry> entries = current(folder, name);
    const Entry entry = describe(name, renamedFrom);
    // If `renamedFrom` is no regular file, nothing is added, but the cleaned list is still stored.
    if (entry.size >= 0) {
        // New entries go to the end, so the first is the one recorded longest ago; with 64
        // present, it makes way and the count stays 64.
        if (entries.size() >= MAXIMUM_ENTRIES)
            entries.removeFirst();
        entries.append(entry);
    }
    return store(folder, entries);
}

Attempt prune(const QString &folder)
{
    if (!QFileInfo::exists(QDir(folder).filePath(recordName())))
        return Attempt::success();
    const QList<Entry> before = load(folder);
    const QList<Entry> kept = current(folder, QString());
    // Equal sizes mean nothing was dropped, as current() only filters. An empty result is stored
    // even when `before` was empty too, so that a record with no usable entries is deleted.
    if (kept.size() != before.size() || kept.isEmpty())
        return store(folder, kept);
    return Attempt::success();
}

} // namespace SavedPackages
