#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class TestHttpServer;

// An appcast as the service sends it, with `windowsEntry` as the "windows" platform's entry.
QByteArray appcastFor(const QJsonObject &windowsEntry);

// One row of a table of offers of version 2.1 to a module at 2.0, whose columns
// addOfferColumns() adds: whether the build checks signatures, the full package's signature, a
// delta from 2.0 and its signature ("" none), the page Yes opens instead ("{page}" for one on
// the test's server), whether the downloader is on, the package's address ("{package}" for
// one on the test's server), and whether the offer is made, or else why not.
struct OfferRow
{
    bool signedBuild = false;
    QString signature;
    QString deltaSignature;
    QString openUrl;
    bool downloaderEnabled = true;
    QString downloadUrl;
    bool offered = false;
    QString reason;
    QString deltaUrl; // where the delta lies, when the row has one

    // The current row of the table, its placeholders made addresses on `server`, which from
    // now on answers `appcastPath` with the offer.
    static OfferRow serve(TestHttpServer &server, const QString &appcastPath);
};
void addOfferColumns();
