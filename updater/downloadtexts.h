#pragma once

#include <QString>
#include <QtGlobal>

// The texts of the download window's progress display. They need no window, so the window
// and the tests share them; every text is looked up in the "Downloader" translation context.
namespace DownloadTexts {

// Rounds to two decimal places in single precision, halves away from zero.
qreal roundToHundredths(qreal input);

// Per cent of the bar for a known total (greater than 0), truncated toward zero.
int progressPercent(qint64 received, qint64 total);

// Total size: bytes below 1 KiB, otherwise whole KB or MB (the fraction is dropped).
QString totalSizeText(qint64 total);
// Received size: bytes below 1 KiB, otherwise whole KB or MB.
QString receivedSizeText(qint64 received);
// The status line while the total is known, e.g. "正在下载更新 (1 MB of 3 MB)".
QString sizesStatusText(qint64 received, qint64 total);
// The status line while the total is not known.
QString unknownSizeStatusText();

// "剩余时间: 未知": shown before an estimate exists.
QString unknownTimeRemainingText();
// The time line for an estimated number of seconds left.
QString timeRemainingText(double secondsLeft);
// The time line after `elapsedSeconds` of a transfer, from the average speed since its start;
// a null string when there is nothing to estimate yet (no time elapsed or nothing received).
QString estimatedTimeRemainingText(qint64 received, qint64 total, quint32 elapsedSeconds);

} // namespace DownloadTexts
