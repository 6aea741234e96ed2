/*
 * Converts between appcast JSON and AppcastEntry, and merges an entry into an existing appcast.
 * readAppcast is the lenient way in: missing or mistyped members become empty values. Updating a
 * file takes readFile, then withEntry, which calls toJson for the platform member, then toBytes;
 * nothing here writes to disk. The member names in readAppcast and toJson have to stay the same,
 * or an entry written by one is lost on the other.
 */
#include "appcast.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace {

// A service offers deltas from a few recent versions; a longer list is not read further.
constexpr qsizetype MAXIMUM_DELTAS = 64;

} // namespace

std::optional<AppcastEntry> readAppcast(const QByteArray &body, const QString &platformKey)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || document.isNull())
        return std::nullopt;

    // QJsonDocument::object() of an array document, and QJsonValue::toObject() of anything
    // but an object, are empty objects: every lookup below then reads as empty text.
    const QJsonObject platform =
        document.object().value(QLatin1String("updates")).toObject().value(platformKey).toObject();

    AppcastEntry entry;
    entry.openUrl = platform.value(QLatin1String("open-url")).toString();
    entry.changelog = platform.value(QLatin1String("changelog")).toString();
    entry.downloadUrl = platform.value(QLatin1String("download-url")).toString();
    entry.latestVersion = platform.value(QLatin1String("latest-version")).toString();
    entry.signature = platform.value(QLatin1String("signature")).toString();
    const QJsonArray deltas = platform.value(QLatin1String("deltas")).toArray();
    for (const QJsonValue &value : deltas) {
        // Counts accepted deltas, not list members, so skipped ones use up none of the limit: with
        // 10 malformed members first, the 64 good ones after them are still all read.
        if (entry.deltas.size() >= MAXIMUM_DELTAS)
            break;
        const QJsonObject member = value.toObject();
        AppcastDelta delta;
        delta.from = member.value(QLatin1String("from")).toString();
        delta.downloadUrl = member.value(QLatin1String("download-url")).toString();
        // A member that is not an object also ends here, since toObject() made it empty and both
        // lookups gave empty text.
        if (delta.from.isEmpty() || delta.downloadUrl.isEmpty())
            continue;
        const QJsonValue size = member.value(QLatin1String("size"));
        // The bound lies just under 2^53 (about 9.007e15), so whole numbers are exact in a double
        // and the cast cannot overflow. A fraction is cut off, 10.7 giving 10; a negative, larger
        // or non-numeric size leaves -1 and the delta is still kept.
        if (size.isDouble() && size.toDouble() >= 0 && size.toDouble() < 9.0e15)
            delta.size = qint64(size.toDouble());
        delta.signature = member.value(QLatin1String("signature")).toString();
        entry.deltas.append(delta);
    }
    return entry;
}

QJsonObject AppcastEntry::toJson() const
{
    // The version and download address are written even when empty, unlike the optional members
    // below.
    QJsonObject entry;
    entry.insert(QStringLiteral("latest-version"), latestVersion);
    entry.insert(QStringLiteral("download-url"), downloadUrl);
    if (!changelog.isEmpty())
        entry.insert(QStringLiteral("changelog"), changelog);
    if (!openUrl.isEmpty())
        entry.insert(QStringLiteral("open-url"), openUrl);
    if (!signature.isEmpty())
        entry.insert(QStringLiteral("signature"), signature);
    if (!deltas.isEmpty()) {
        QJsonArray list;
        for (const AppcastDelta &delta : deltas) {
            QJsonObject member{{QStringLiteral("from"), delta.from},
                               {QStringLiteral("download-url"), delta.downloadUrl}};
            // An unknown size is left out rather than written as a size the delta has not.
            if (delta.size >= 0)
                member.insert(QStringLiteral("size"), double(delta.size));
            if (!delta.signature.isEmpty())
                member.insert(QStringLiteral("signature"), delta.signature);
            list.append(member);
        }
        entry.insert(QStringLiteral("deltas"), list);
    }
    return entry;
}

namespace Appcast {

QString platformKey()
{
    return QStringLiteral("windows");
}

QJsonObject withEntry(QJsonObject appcast, const AppcastEntry &entry)
{
    // This is a copy, so it must be inserted back below. An "updates" that is missing or not an
    // object starts out empty and is replaced.
    QJsonObject updates = appcast.value(QStringLiteral("updates")).toObject();
    updates.insert(platformKey(), entry.toJson());
    appcast.insert(QStringLiteral("updates"), updates);
    return appcast;
}

bool readFile(const QString &path, QJsonObject *appcast, QString *error)
{
    *appcast = QJsonObject();
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one; the isSymLink() test sends that case
    // on to the error below instead of reading it as an empty appcast.
    if (!info.exists() && !info.isSymLink())
        return true;
    if (!info.isFile()) {
        *error = QStringLiteral("the appcast \"%1\" is not a regular file").arg(path);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the appcast \"%1\": %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Stricter than readAppcast: a file holding [] parses but is refused, and an empty file is a
    // parse error, unlike a missing one. On failure the caller's appcast stays empty.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        const QString why = parseError.error != QJsonParseError::NoError
                                ? parseError.errorString()
                                : QStringLiteral("its top level is not an object");
        *error = QStringLiteral("the appcast \"%1\" is not a JSON object (%2); fix or remove it "
                                "before publishing")
                     .arg(path, why);
        return false;
    }
    *appcast = document.object();
    return true;
}

QByteArray toBytes(const QJsonObject &appcast)
{
    return QJsonDocument(appcast).toJson(QJsonDocument::Indented);
}

} // namespace Appcast
