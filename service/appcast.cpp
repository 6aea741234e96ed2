/*
 * Builds and reads the JSON feed that tells a loader which package is the latest. An AppcastEntry
 * turns itself into an object, withEntry puts that under "updates" and the platform key, and
 * toBytes gives the indented text. To update a published feed, the result of readFile goes through
 * withEntry, so members that belong to others survive.
 */
#include "appcast.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

QJsonObject AppcastEntry::toJson() const
{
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
            // The size goes in as a JSON number, while the other values are strings. A double
            // holds whole numbers exactly up to 2^53, far above a package's size.
            QJsonObject member{{QStringLiteral("from"), delta.from},
                               {QStringLiteral("download-url"), delta.downloadUrl},
                               {QStringLiteral("size"), double(delta.size)}};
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
    // A missing "updates", or one that is not an object, reads as an empty object, so the first
    // entry needs no special case.
    QJsonObject updates = appcast.value(QStringLiteral("updates")).toObject();
    updates.insert(platformKey(), entry.toJson());
    // The nested object is a copy, so it has to be put back for the change to show.
    appcast.insert(QStringLiteral("updates"), updates);
    return appcast;
}

bool readFile(const QString &path, QJsonObject *appcast, QString *error)
{
    *appcast = QJsonObject();
    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one. Asking isSymLink() as well sends
    // that case to the error below instead of treating it as a missing file.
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
    // Valid JSON such as [] parses without an error but is no object, hence the second reason.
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
