#include "Appcast.h"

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
        if (entry.deltas.size() >= MAXIMUM_DELTAS)
            break;
        const QJsonObject member = value.toObject();
        AppcastDelta delta;
        delta.from = member.value(QLatin1String("from")).toString();
        delta.downloadUrl = member.value(QLatin1String("download-url")).toString();
        if (delta.from.isEmpty() || delta.downloadUrl.isEmpty())
            continue;
        const QJsonValue size = member.value(QLatin1String("size"));
        if (size.isDouble() && size.toDouble() >= 0 && size.toDouble() < 9.0e15)
            delta.size = qint64(size.toDouble());
        delta.signature = member.value(QLatin1String("signature")).toString();
        entry.deltas.append(delta);
    }
    return entry;
}
