#include "Appcast.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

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
    return entry;
}
