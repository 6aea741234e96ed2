/*
 * Checks the condition before the clock between short event rounds, so even a zero timeout checks
 * it once.
 */
#include "patience.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

bool serveEventsUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return true;
}
