#include "inactivityreason.h"

QString inactivityReason(bool headerComplete, int timeoutMs)
{
    if (headerComplete)
        return QStringLiteral("no data for %1 ms").arg(timeoutMs);
    return QStringLiteral("header not complete within %1 ms (silent, or header too long)")
        .arg(timeoutMs);
}
