/*
 * Turns the current row of a data-driven Qt test into an appcast that a test HTTP server answers
 * with. addOfferColumns() and OfferRow::serve() have to agree on the column names and types,
 * because QFETCH looks each column up by name at run time. serve() fills in the server's
 * addresses, builds the JSON entry once and leaves a handler behind that wraps it in the whole
 * document at each request.
 */
#include "offeredappcast.h"

#include "testhttpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

QByteArray appcastFor(const QJsonObject &windowsEntry)
{
    return QJsonDocument(QJsonObject{{"updates", QJsonObject{{"windows", windowsEntry}}}}).toJson();
}

namespace {

QJsonObject offerEntry(const QString &downloadUrl, const QString &signature, const QString &openUrl,
                       const QString &deltaUrl, const QString &deltaSignature)
{
    QJsonObject entry{{"latest-version", "2.1"}, {"download-url", downloadUrl}};
    // An empty column leaves its key out altogether, so the reader meets an absent signature
    // rather than an empty one.
    if (!signature.isEmpty())
        entry.insert("signature", signature);
    if (!openUrl.isEmpty())
        entry.insert("open-url", openUrl);
    // The delta's signature alone decides whether a delta is offered, since serve() passes a delta
    // address for every row.
    if (!deltaSignature.isEmpty()) {
        entry.insert("deltas", QJsonArray{QJsonObject{{"from", "2.0"},
                                                      {"download-url", deltaUrl},
                                                      {"signature", deltaSignature}}});
    }
    return entry;
}

} // namespace

void addOfferColumns()
{
    QTest::addColumn<bool>("signedBuild");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("deltaSignature");
    QTest::addColumn<QString>("openUrl");
    QTest::addColumn<bool>("downloaderEnabled");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<QString>("reason");
}

OfferRow OfferRow::serve(TestHttpServer &server, const QString &appcastPath)
{
    QFETCH(bool, signedBuild);
    QFETCH(QString, signature);
    QFETCH(QString, deltaSignature);
    QFETCH(QString, openUrl);
    QFETCH(bool, downloaderEnabled);
    QFETCH(QString, downloadUrl);
    QFETCH(bool, offered);
    QFETCH(QString, reason);
    openUrl.replace("{page}", server.url(QStringLiteral("/www/news")).toString());
    downloadUrl.replace("{package}", server.url(QStringLiteral("/packages/core.zip")).toString());
    const QString deltaUrl = server.url(QStringLiteral("/packages/core-delta.zip")).toString();
    const QJsonObject entry = offerEntry(downloadUrl, signature, openUrl, deltaUrl, deltaSignature);
    // Captured by value, as the handler runs after this function has returned.
    server.route(appcastPath, [entry](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, appcastFor(entry));
    });
    // Filled by position, so this list has to keep the order of OfferRow's fields.
    return {signedBuild, signature, deltaSignature, openUrl, downloaderEnabled,
            downloadUrl, offered,   reason,         deltaUrl};
}
