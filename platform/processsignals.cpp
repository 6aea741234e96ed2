#include "processsignals.h"

#include <QCoreApplication>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <QSocketNotifier>

#include <csignal>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN
namespace {

// Ctrl+C, Ctrl+Break and closing the console end the event loop, as SIGINT and SIGTERM do
// elsewhere. The handler runs on a thread of its own: a queued call is what may cross over.
BOOL WINAPI onConsoleStop(DWORD)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
    return TRUE;
}

} // namespace

bool quitOnStopSignals(QCoreApplication &)
{
    return SetConsoleCtrlHandler(onConsoleStop, TRUE) != 0;
}

// Windows sets no small per-process limit on sockets and files.
int openFileLimit()
{
    return -1;
}

void ignoreBrokenPipes() {}
#else
namespace {

int signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

} // namespace

// SIGTERM and SIGINT end the event loop, so the service shuts down like any other Qt program
// (and a leak checker gets to see the end) instead of being cut off.
bool quitOnStopSignals(QCoreApplication &app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 &&
           ::sigaction(SIGINT, &action, nullptr) == 0;
}

// The descriptors this process may hold, or -1 when there is no limit to keep under.
int openFileLimit()
{
    rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return int(qMin<rlim_t>(limit.rlim_cur, 1 << 20));
}

void ignoreBrokenPipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}
#endif
