#include "downloadtexts.h"

#include <QCoreApplication>
#include <QLocale>

#include <climits>
#include <cmath>

namespace {

constexpr qint64 KILOBYTE = 1024;
constexpr qint64 MEGABYTE = 1048576;
constexpr double HOUR_THRESHOLD = 7200;
constexpr double SECONDS_PER_HOUR = 3600;
constexpr double SECONDS_PER_MINUTE = 60;
constexpr double ROUNDING_ADDEND = 0.5;

QString tr(const char *text)
{
    return QCoreApplication::translate("Downloader", text);
}

// A count shown as a whole number; an estimate from a stalled or clock-skewed transfer can be
// far larger than any int, so it is capped rather than converted out of range.
int wholeCount(double value)
{
    if (value >= double(INT_MAX))
        return INT_MAX;
    if (value <= double(INT_MIN))
        return INT_MIN;
    return int(value);
}

} // namespace

namespace DownloadTexts {

qreal roundToHundredths(qreal input)
{
    const float scale = 100.0f;
    return qreal(std::roundf(float(input) * scale) / scale);
}

int progressPercent(qint64 received, qint64 total)
{
    return int(received * 100 / total);
}

QString totalSizeText(qint64 total)
{
    if (total < KILOBYTE)
        return tr("%1 bytes").arg(total);
    // The shortest digits that give the value back: a large whole number of MB stays whole
    // instead of being cut to six digits and an exponent.
    if (total < MEGABYTE)
        return tr("%1 KB").arg(roundToHundredths(qreal(total / KILOBYTE)), 0, 'g',
                               QLocale::FloatingPointShortest);
    return tr("%1 MB").arg(roundToHundredths(qreal(total / MEGABYTE)), 0, 'g',
                           QLocale::FloatingPointShortest);
}

QString receivedSizeText(qint64 received)
{
    if (received < KILOBYTE)
        return tr("%1 bytes").arg(received);
    if (received >= MEGABYTE)
        return tr("%1 MB").arg(received / MEGABYTE);
    return tr("%1 KB").arg(received / KILOBYTE);
}

QString sizesStatusText(qint64 received, qint64 total)
{
    return tr("正在下载更新") + QStringLiteral(" (") + receivedSizeText(received) +
           QLatin1Char(' ') + tr("of") + QLatin1Char(' ') + totalSizeText(total) + QLatin1Char(')');
}

QString unknownSizeStatusText()
{
    return tr("正在下载更新") + QStringLiteral("...");
}

QString unknownTimeRemainingText()
{
    return QStringLiteral("%1: %2").arg(tr("剩余时间"), tr("未知"));
}

QString timeRemainingText(double secondsLeft)
{
    QString left;
    if (secondsLeft > HOUR_THRESHOLD) {
        const int hours = wholeCount(secondsLeft / SECONDS_PER_HOUR + ROUNDING_ADDEND);
        left = hours > 1 ? tr("大概 %1 小时").arg(hours) : tr("大概 1 小时");
    } else if (secondsLeft > SECONDS_PER_MINUTE) {
        const int minutes = wholeCount(secondsLeft / SECONDS_PER_MINUTE + ROUNDING_ADDEND);
        left = minutes > 1 ? tr("%1 分").arg(minutes) : tr("1 分");
    } else {
        const int seconds = wholeCount(secondsLeft + ROUNDING_ADDEND);
        left = seconds > 1 ? tr("%1 秒").arg(seconds) : tr("1 秒");
    }
    return tr("剩余时间") + QStringLiteral(": ") + left;
}

QString estimatedTimeRemainingText(qint64 received, qint64 total, quint32 elapsedSeconds)
{
    if (elapsedSeconds == 0 || received <= 0)
        return QString();
    const double speed = double(received) / double(elapsedSeconds);
    return timeRemainingText(double(total - received) / speed);
}

} // namespace DownloadTexts
