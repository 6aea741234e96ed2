#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// A delta package offered in the platform's optional "deltas" member: it turns exactly the
// version `from` into the latest version.
struct AppcastDelta
{
    QString from;
    QString downloadUrl;
    qint64 size = -1;  // -1 when not given as a number; then left out when written
    QString signature; // base64 Ed25519 signature of the delta; left out when empty
};

// What the update service says about one platform. Any value the answer does not give as a
// JSON string is empty.
struct AppcastEntry
{
    QString openUrl; // makes the prompt open a web page instead of downloading; left out when empty
    QString changelog; // rich text for the update prompt; left out when empty
    QString downloadUrl;
    QString latestVersion;
    QString signature; // base64 Ed25519 signature of the package named by downloadUrl; left out
                       // when empty
    // Members of "deltas" that are objects with a "from" and a "download-url" string; anything
    // else in it is skipped, and a missing or malformed "deltas" leaves the list empty. Left
    // out when empty.
    QList<AppcastDelta> deltas;

    // The platform member as the service writes it.
    QJsonObject toJson() const;
};

// Reads the update service's answer for one platform key. No value when the body is not a
// JSON document at all (empty, an HTML page, cut off); a document that lacks the "updates"
// object or the platform's object, or whose top level is an array, reads as an entry with
// all four values empty.
std::optional<AppcastEntry> readAppcast(const QByteArray &body, const QString &platformKey);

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
