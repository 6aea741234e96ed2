#pragma once

#include <QString>
#include <QtGlobal>

// What one module's check came to, for the owner's account of the run. A check that hands
// over a download settles when the transfer ends: Downloaded with the package (which the
// owner then installs), Failed or Declined without one.
struct CheckOutcome
{
    enum class Kind
    {
        Pending, // not settled yet, or the appcast went to the owner unread
        UpToDate,
        Declined, // the user answered No, or stopped the download
        Skipped,  // an answer this build does not act on
        Failed,   // no answer to act on, or a download that ended without a package
        Downloaded,
    };
    Kind kind = Kind::Pending;
    // Why, in English, for Declined, Skipped and Failed.
    QString reason;
    // Since the download was handed over (a delta and the full package after it count as one);
    // -1 when the check downloaded nothing.
    qint64 downloadMs = -1;
    // The check ended with an appcast that could be acted on.
    bool answered = false;
};
