#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A delta package offered in the platform's optional "deltas" member: it turns exactly the
// version `from` into the latest version.
struct AppcastDelta
{
    QString from;
    QString downloadUrl;
    qint64 size = -1; // -1 when not given as a number
    QString signature;
};

// What the update service says about one platform. Any value the answer does not give as a
// JSON string is empty.
struct AppcastEntry
{
    QString openUrl;
    QString changelog;
    QString downloadUrl;
    QString latestVersion;
    QString signature; // base64 Ed25519 signature of the package named by downloadUrl
    // Members of "deltas" that are objects with a "from" and a "download-url" string; anything
    // else in it is skipped, and a missing or malformed "deltas" leaves the list empty.
    QList<AppcastDelta> deltas;
};

// Reads the update service's answer for one platform key. No value when the body is not a
// JSON document at all (empty, an HTML page, cut off); a document that lacks the "updates"
// object or the platform's object, or whose top level is an array, reads as an entry with
// all four values empty.
std::optional<AppcastEntry> readAppcast(const QByteArray &body, const QString &platformKey);
