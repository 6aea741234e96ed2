#pragma once

#include "appcast.h"
#include "checkoutcome.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <optional>

// What one update check came to, reported once when it ends: the appcast values in force, the
// decision's facts and, when the user was asked, the answer. The owner carries it out (hands
// over a download, opens an address, quits) and logs `problem` once.
struct CheckResult
{
    // What the facts call for.
    enum class Decision
    {
        Nothing,       // no update, or none this build may take or announce
        Ask,           // the user was asked; `accepted` holds the answer
        ForceDownload, // the module is missing: its package is fetched without a question
    };

    // Why the check did not end with an update to take, for the owner's log line.
    enum class Problem
    {
        None,
        NoAnswer,          // network or TLS failure, HTTP error status
        TooLarge,          // the body grew past the limit
        TimedOut,          // the whole-check deadline passed
        RedirectRefused,   // a redirect the policy does not follow
        UnreadableAppcast, // the body is no JSON document
        RefusedPackage,    // the service offers the version whose package was refused
        InvalidVersion,    // the latest version cannot be recorded
        OlderVersion,      // signed build, latest version older than the installed one
        NoDownloadAddress, // a download is needed and the appcast names no http(s) address
        OfferRefused,      // what Yes would fetch or open is nothing this build takes
    };

    // The check's address after redirects.
    QString url;
    // Custom-appcast mode: the raw body went to the owner, nothing was read or decided.
    bool customAppcast = false;
    QByteArray body;

    // An appcast was read (the answer was a JSON document within the limits).
    bool appcastRead = false;
    // An appcast that can be acted on: false after no answer, an unreadable one, or one naming
    // no address for a download it needs.
    bool answered = false;
    // The values of the last appcast read: this check's, or an earlier one's when this one got
    // none.
    AppcastEntry appcast;

    // Forced mode: the module name is the force marker, the update-available flag is left alone.
    bool forced = false;
    bool updateAvailable = false;
    Decision decision = Decision::Nothing;
    // When asked: whether the user answered Yes.
    bool accepted = false;
    // A mandatory update: a No to its prompt ends the application, and a forced download cannot
    // be walked away from.
    bool mandatory = false;
    // The address Yes opens instead of downloading; empty when Yes downloads.
    QString addressOpenedOnYes;
    // The delta an accepted update fetches first; none when it fetches the full package.
    std::optional<AppcastDelta> delta;

    // What the check settled on; Pending while a handed-over download is to end it.
    CheckOutcome::Kind outcome = CheckOutcome::Kind::Pending;
    // Why, in English, for every unanswered, refused, declined or skipped outcome.
    QString reason;

    Problem problem = Problem::None;
    // For NoAnswer and UnreadableAppcast: the address that answered, without user information.
    QString failedAddress;
    // For NoAnswer: "HTTP <status>" or "no answer", and what went wrong; for OfferRefused: why.
    QString statusText;
    QString detail;

    // Whether the owner hands a download over.
    bool downloads() const
    {
        return decision == Decision::ForceDownload ||
               (decision == Decision::Ask && accepted && addressOpenedOnYes.isEmpty());
    }
    // Whether the owner opens `addressOpenedOnYes`.
    bool opensAddress() const
    {
        return decision == Decision::Ask && accepted && !addressOpenedOnYes.isEmpty();
    }
    // Whether the owner asks the application to quit: a mandatory update refused.
    bool quits() const { return decision == Decision::Ask && !accepted && mandatory; }
};

Q_DECLARE_METATYPE(CheckResult)
