#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What one update check asks and decides with: the request's address, agent and limits, and the
// module's settings that shape the decision. A check takes them as they are when it starts.
struct CheckSettings
{
    // An appcast is a few hundred bytes; a body larger than this is not one, and reading on
    // would only let the service fill the loader's memory.
    static constexpr qint64 MAX_APPCAST_BYTES = 1024 * 1024;
    // A service that sends a byte now and then never trips the inactivity time-out; the whole
    // check, redirects included, ends as unanswered after this long.
    static constexpr int CHECK_DEADLINE_MS = 30000;
    // The module name of a module whose folder is missing: its package is fetched whatever the
    // versions say, without a question.
    static constexpr char FORCE_MARKER[] = "force";

    QString url;
    // Empty: the request carries no agent of the check's own.
    QString userAgentString;
    qint64 maxAppcastBytes = MAX_APPCAST_BYTES;
    int checkDeadlineMs = CHECK_DEADLINE_MS;

    // The raw answer goes to the owner, unread and undecided.
    bool customAppcast = false;
    QString platformKey;
    // FORCE_MARKER when the module's folder is missing.
    QString moduleName;
    QString moduleVersion;
    bool notifyOnUpdate = true;
    bool notifyOnFinish = false;
    bool downloaderEnabled = true;
    bool mandatoryUpdate = false;
    // Whether an accepted update may fetch a delta from exactly the module version.
    bool deltaAllowed = false;
    // The version whose package the owner refused for its content; empty refuses nothing.
    QString refusedVersion;
    QByteArray refusedSha256;
    // With a public key (base64 Ed25519), what Yes fetches must be a package signed for
    // `packageModuleKey`; empty downloads packages as they come.
    QString packageModuleKey;
    QByteArray packagePublicKey;
};
