#pragma once

#include <QList>
#include <QtGlobal>

// How hard a transfer tries before it counts as failed. The defaults are the product's; tests
// shorten them.
struct DownloadLimits
{
    // One more try after each pause, for a transfer that broke off (a dropped connection, the
    // inactivity time-out, the speed floor, a 5xx answer).
    QList<int> retryPausesMs = {1000, 2000, 4000};
    // No byte for this long ends the attempt.
    int inactivityTimeoutMs = 10000;
    // Fewer than floorBytesPerSecond on average over floorWindowMs ends the attempt too: a
    // server sending a byte now and then must not hold the run.
    qint64 floorBytesPerSecond = 1024;
    int floorWindowMs = 60000;
    // No module package is larger: an answer that declares more is refused before a byte is
    // written, and one without a length that sends more is stopped there.
    qint64 maximumPackageBytes = qint64(2) * 1024 * 1024 * 1024;
};
