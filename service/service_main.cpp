// tolvar-service: serves a published folder to the loader over HTTP.
#include "processsignals.h"
#include "projectvalues.h"
#include "updateservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHostAddress>

#include <cstdio>

namespace {

// Exit status 2 marks a start given up before listening was tried; a failed listen returns 1
// instead.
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
    ignoreBrokenPipes(); // a reader of our log that went away must not end us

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
    // The loopback default keeps the service reachable from this machine only, unless --listen
    // names another address.
    const QCommandLineOption addressOption(QStringLiteral("listen"),
                                           QStringLiteral("Address to listen on."),
                                           QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOptions({rootOption, portOption, addressOption});
    // For --help, --version or a malformed command line this call prints its text and ends the
    // process itself.
    parser.process(app);

    if (!parser.isSet(rootOption))
        return refuse(QStringLiteral("no published folder given (--root)"));
    const QFileInfo root(parser.value(rootOption));
    if (!root.isDir())
        return refuse(QStringLiteral("the published folder \"%1\" does not exist")
                          .arg(parser.value(rootOption)));
    bool portOk = false;
    // The upper bound matters because the port is later narrowed to quint16, where 65536 would
    // wrap to 0 and silently pick a free port. Negative or empty text already fails in toUInt.
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535)
        return refuse(QStringLiteral("\"%1\" is not a port number").arg(parser.value(portOption)));
    // Only literal addresses parse here; no name lookup takes place, so a host name ends in the
    // refusal below.
    const QHostAddress address(parser.value(addressOption));
    if (address.isNull())
        return refuse(
            QStringLiteral("\"%1\" is not an IP address").arg(parser.value(addressOption)));

    if (!quitOnStopSignals(app))
        return refuse(QStringLiteral("cannot watch for stop signals"));
    // Links in the root are resolved once, at startup. Pointing a linked root at another folder
    // later takes effect only after a restart.
    UpdateService service(root.canonicalFilePath());
    // What the process holds besides its connections (standard streams, the listening socket,
    // the event loop's and the stop signals' descriptors) fits well within this reserve.
    constexpr int RESERVED_DESCRIPTORS = 16;
    // A connection may hold two descriptors, its socket and the file being sent, hence the
    // halving: a limit of 1024 gives (1024 - 16) / 2 = 504 connections. When no positive limit is
    // reported, the service keeps its own setting.
    if (const int files = openFileLimit(); files > 0)
        service.setConnectionLimit((files - RESERVED_DESCRIPTORS) / 2);
    if (!service.listen(address, quint16(port))) {
        std::fprintf(stderr, "tolvar-service: cannot listen on %s port %u: %s\n",
                     qPrintable(address.toString()), port, qPrintable(service.errorString()));
        return 1;
    }
    // Brackets keep the colons of an IPv6 address apart from the port, as in [::1]:8080.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    // Scripts and tests read the port from this first line when they asked for port 0.
    std::printf("listening on http://%s:%u/ serving %s\n", qPrintable(host), service.port(),
                qPrintable(root.canonicalFilePath()));
    // Standard output to a pipe is buffered in blocks, so without this flush a script waiting for
    // the port could wait indefinitely.
    std::fflush(stdout);
    return app.exec();
}
