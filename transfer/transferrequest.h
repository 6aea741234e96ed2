#pragma once

#include "packageverifier.h"
#include "transferresult.h"

#include <QString>
#include <QUrl>

// What the owner of a transfer knows before it starts: where the package is, the name it is
// saved under, what it must be signed for and what it is. The last ones travel into the result.
struct TransferRequest
{
    QUrl url;
    // The wanted file name in the download folder; a server-given name may replace it.
    QString fileName;
    // With an empty public key the package is taken as it comes.
    PackageExpectation expectation;
    TransferResult::Package package = TransferResult::Package::Full;
    bool fullPackageFallback = false;
    // Who asked for the package (the update checker's address), named in the log line of a
    // package refused for its signature.
    QString requester;
};
