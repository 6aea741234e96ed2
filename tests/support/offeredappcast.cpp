#include "offeredappcast.h"

#include <QJsonArray>
#include <QJsonDocument>

QByteArray appcastFor(const QJsonObject &windowsEntry)
{
    return QJsonDocument(QJsonObject{{"updates", QJsonObject{{"windows", windowsEntry}}}}).toJson();
}

QJsonObject offerEntry(const QString &downloadUrl, const QString &signature, const QString &openUrl,
                       const QString &deltaUrl, const QString &deltaSignature)
{
    QJsonObject entry{{"latest-version", "2.1"}, {"download-url", downloadUrl}};
    if (!signature.isEmpty())
        entry.insert("signature", signature);
    if (!openUrl.isEmpty())
        entry.insert("open-url", openUrl);
    if (!deltaSignature.isEmpty()) {
        entry.insert("deltas", QJsonArray{QJsonObject{{"from", "2.0"},
                                                      {"download-url", deltaUrl},
                                                      {"signature", deltaSignature}}});
    }
    return entry;
}
