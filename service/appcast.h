#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// A delta package the loader may fetch instead of the full package when it has exactly the
// version `from`.
struct AppcastDelta
{
    QString from;
    QString downloadUrl;
    qint64 size = 0;
    QString signature; // base64 Ed25519 signature of the delta; left out when empty
};

// What the loader reads about one module on its platform: the member "updates", then
// "windows", then these values, all JSON strings.
struct AppcastEntry
{
    QString latestVersion;
    QString downloadUrl;
    QString changelog; // rich text for the update prompt; left out when empty
    QString openUrl; // makes the prompt open a web page instead of downloading; left out when empty
    QString signature;          // base64 Ed25519 signature of the package; left out when empty
    QList<AppcastDelta> deltas; // "deltas"; left out when empty

    QJsonObject toJson() const;
};

namespace Appcast {

// The platform member the loader reads; the only one it knows.
QString platformKey();

// Puts `entry` in place of the platform member, keeping every other member of the appcast
// (other platforms, notes of the vendor's own). The whole platform member is replaced:
// whatever it said belonged to the package it described before.
QJsonObject withEntry(QJsonObject appcast, const AppcastEntry &entry);

// Reads an appcast file for updating. A missing file reads as an empty appcast; a file that
// cannot be read or holds no JSON object is a problem, described in `error`, rather than
// something to overwrite without a word.
bool readFile(const QString &path, QJsonObject *appcast, QString *error);

QByteArray toBytes(const QJsonObject &appcast);

} // namespace Appcast
