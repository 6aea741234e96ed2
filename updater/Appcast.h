#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// What the update service says about one platform. Any value the answer does not give as a
// JSON string is empty.
struct AppcastEntry
{
    QString openUrl;
    QString changelog;
    QString downloadUrl;
    QString latestVersion;
};

// Reads the update service's answer for one platform key. No value when the body is not a
// JSON document at all (empty, an HTML page, cut off); a document that lacks the "updates"
// object or the platform's object, or whose top level is an array, reads as an entry with
// all four values empty.
std::optional<AppcastEntry> readAppcast(const QByteArray &body, const QString &platformKey);
