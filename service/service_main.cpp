// tolvar-service: serves a published folder to the loader over HTTP.
#include "projectvalues.h"
#include "updateservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
// Ctrl+C, Ctrl+Break and closing the console end the event loop, as SIGINT and SIGTERM do
// elsewhere. The handler runs on a thread of its own: a queued call is what may cross over.
BOOL WINAPI onConsoleStop(DWORD)
{
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
    return TRUE;
}

bool quitOnStopSignals(QCoreApplication &)
{
    return SetConsoleCtrlHandler(onConsoleStop, TRUE) != 0;
}

// Windows sets no small per-process limit on sockets and files.
int openFileLimit()
{
    return -1;
}
#else
int signalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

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
#endif

int refuse(const QString &message)
{
    std::fprintf(stderr, "tolvar-service: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvar-service"));
    QCoreApplication::setApplicationVersion(QLatin1String(LOADER_VERSION));
#ifndef Q_OS_WIN
    std::signal(SIGPIPE, SIG_IGN); // a reader of our log that went away must not end us
#endif

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Answers /softver/index.php?lib=KEY with appcasts/KEY.json of a published folder and "
        "serves its packages/. Logs one line per request on standard output."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption rootOption(QStringLiteral("root"),
                                        QStringLiteral("The published folder to serve."),
                                        QStringLiteral("folder"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Port to listen on; 0 picks a free one."),
                                        QStringLiteral("port"), QString::number(TOLVAR_DEMO_PORT));
    const QCommandLineOption addressOption(QStringLiteral("listen"),
                                           QStringLiteral("Address to listen on."),
                                           QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOptions({rootOption, portOption, addressOption});
    parser.process(app);

    if (!parser.isSet(rootOption))
        return refuse(QStringLiteral("no published folder given (--root)"));
    const QFileInfo root(parser.value(rootOption));
    if (!root.isDir())
        return refuse(QStringLiteral("the published folder \"%1\" does not exist")
                          .arg(parser.value(rootOption)));
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        return refuse(QStringLiteral("\"%1\" is not a port number").arg(parser.value(portOption)));
    const QHostAddress address(parser.value(addressOption));
    if (address.isNull())
        return refuse(
            QStringLiteral("\"%1\" is not an IP address").arg(parser.value(addressOption)));

    if (!quitOnStopSignals(app))
        return refuse(QStringLiteral("cannot watch for stop signals"));
    UpdateService service(root.canonicalFilePath());
    // What the process holds besides its connections (standard streams, the listening socket,
    // the event loop's and the stop signals' descriptors) fits well within this reserve.
    constexpr int RESERVED_DESCRIPTORS = 16;
    if (const int files = openFileLimit(); files > 0)
        service.setConnectionLimit((files - RESERVED_DESCRIPTORS) / 2);
    if (!service.listen(address, quint16(port))) {
        std::fprintf(stderr, "tolvar-service: cannot listen on %s port %u: %s\n",
                     qPrintable(address.toString()), port, qPrintable(service.errorString()));
        return 1;
    }
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    // Scripts and tests read the port from this first line when they asked for port 0.
    std::printf("listening on http://%s:%u/ serving %s\n", qPrintable(host), service.port(),
                qPrintable(root.canonicalFilePath()));
    std::fflush(stdout);
    return app.exec();
}
