// What a service that never ends its answer's head costs: a loopback server sends the status
// line and then header lines without end, as fast as the client takes them, to one transfer of
// the download window or one update check. Prints the time until the transfer ended, the peak
// resident memory of this process (VmHWM) before and at the end, the bytes the server sent, and
// what it still sent in the 20 s after the end (the network layer keeps reading an aborted
// answer's head), with the memory then. check-clear also clears the check's network manager's
// connection cache at the end.
//
//   bench_endless_head download|check|check-clear [<line bytes>]
//
// Each run in a process of its own: VmHWM only ever grows.

#include "downloader.h"
#include "updater.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

qint64 peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Accepts connections one after another; each gets "HTTP/1.1 200 OK" and then header lines of
// `lineBytes` bytes until the client closes or `stop` is set.
class EndlessHeadServer
{
public:
    explicit EndlessHeadServer(int lineBytes)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        ::listen(listener, 8);
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        QByteArray line = "X-Fill: " + QByteArray(qMax(1, lineBytes - 10), 'a') + "\r\n";
        while (block.size() < 64 * 1024)
            block += line;
        thread = std::thread([this] { serve(); });
    }
    ~EndlessHeadServer()
    {
        stop = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        thread.join();
        for (std::thread &client : clients)
            client.join();
    }

    quint16 port = 0;
    std::atomic<qint64> sent{0};
    std::atomic<int> connections{0};

private:
    // Each connection in a thread of its own: a retry comes while the broken-off one may still
    // be open on this side.
    void serve()
    {
        while (!stop) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;
            ++connections;
            clients.emplace_back([this, client] { feed(client); });
        }
    }

    void feed(int client)
    {
        char request[4096];
        (void)::recv(client, request, sizeof(request), 0);
        const char status[] = "HTTP/1.1 200 OK\r\n";
        ::send(client, status, sizeof(status) - 1, MSG_NOSIGNAL);
        while (!stop) {
            const ssize_t n = ::send(client, block.constData(), block.size(), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
        }
        ::close(client);
    }

    int listener = -1;
    QByteArray block;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<std::thread> clients;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    const QString mode = args.value(1);
    if (mode != QLatin1String("download") && mode != QLatin1String("check") &&
        mode != QLatin1String("check-clear")) {
        out << "usage: bench_endless_head download|check|check-clear [<line bytes>]\n";
        return 2;
    }
    const int lineBytes = args.size() > 2 ? args.at(2).toInt() : 100;
    QTemporaryDir folder;
    EndlessHeadServer server(lineBytes);
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(server.port);
    const qint64 before = peakResidentKiB();
    QElapsedTimer clock;
    clock.start();

    QNetworkAccessManager manager;
    std::unique_ptr<Downloader> downloader;
    std::unique_ptr<Updater> updater;
    if (args.at(1) == QLatin1String("download")) {
        downloader = std::make_unique<Downloader>();
        downloader->setDownloadDir(folder.path());
        downloader->setUseCustomInstallProcedures(true);
        QObject::connect(downloader.get(), &Downloader::downloadFinished, &app,
                         [&] { app.quit(); });
        downloader->setFileName(QStringLiteral("module.zip"));
        downloader->startDownload(QUrl(base + QStringLiteral("module.zip")));
    } else {
        updater = std::make_unique<Updater>(&manager);
        updater->setUrl(base + QStringLiteral("appcast.json"));
        updater->setModuleVersion(QStringLiteral("1.0"));
        updater->setNotifyOnUpdate(false);
        updater->setNotifyOnFinish(false);
        QObject::connect(updater.get(), &Updater::checkingFinished, &app, [&] { app.quit(); });
        updater->checkForUpdates();
    }
    app.exec();
    const qint64 ended = clock.elapsed();
    const qint64 sentAtEnd = server.sent;
    const qint64 peakAtEnd = peakResidentKiB();
    // check-clear: the check's network manager drops its connections once the check has ended.
    if (mode == QLatin1String("check-clear"))
        manager.clearConnectionCache();
    // Whether the network layer still reads the answer after the transfer has ended.
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    app.exec();
    out << args.at(1) << ": " << (server.sent - sentAtEnd) / 1024
        << " KiB sent in the 20 s after the end, VmHWM " << peakResidentKiB() / 1024
        << " MiB then\n";
    out << args.at(1) << ": ended after " << ended << " ms, " << server.connections
        << " connection(s), " << sentAtEnd / (1024 * 1024)
        << " MiB of header lines sent until then, VmHWM " << before / 1024 << " MiB before, "
        << peakAtEnd / 1024 << " MiB at the end\n";
    return 0;
}
