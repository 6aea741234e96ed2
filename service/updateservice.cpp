#include "updateservice.h"

#include "serviceconnection.h"

#include <QTcpSocket>

#include <cstdio>

namespace {

// The first pause is short, so a moment's shortage costs a client little; while the shortage
// lasts the pauses grow, up to a second.
constexpr int FIRST_PAUSE_MS = 20;
constexpr int LONGEST_PAUSE_MS = 1000;

} // namespace

UpdateService::UpdateService(const QString &root, QObject *parent)
    : QObject(parent)
    , root(root)
{
    server.setMaxPendingConnections(1);
    connect(&server, &QTcpServer::newConnection, this, &UpdateService::takeConnections);
    connect(&server, &QTcpServer::acceptError, this, &UpdateService::onAcceptError);
    acceptPause.setSingleShot(true);
    connect(&acceptPause, &QTimer::timeout, this, [this] {
        if (!pausedAtLimit)
            server.resumeAccepting();
    });
}

bool UpdateService::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void UpdateService::takeConnections()
{
    // A connection came through: whatever stood in the way has passed.
    pauseMilliseconds = 0;
    while (connections < connectionLimit && server.hasPendingConnections()) {
        auto *connection = new ServiceConnection(server.nextPendingConnection(), root, this);
        ++connections;
        connect(connection, &QObject::destroyed, this, &UpdateService::connectionEnded);
    }
    // At the limit, the one connection accepted beyond it waits in the server (it holds no
    // more than one pending) and the rest in the listening queue, until a connection ends.
    if (connections >= connectionLimit) {
        pausedAtLimit = true;
        server.pauseAccepting();
    }
}

void UpdateService::connectionEnded()
{
    --connections;
    takeConnections();
    if (pausedAtLimit && connections < connectionLimit) {
        pausedAtLimit = false;
        if (!acceptPause.isActive())
            server.resumeAccepting();
    }
}

void UpdateService::onAcceptError()
{
    server.pauseAccepting();
    const bool first = pauseMilliseconds == 0;
    pauseMilliseconds = first ? FIRST_PAUSE_MS : qMin(2 * pauseMilliseconds, LONGEST_PAUSE_MS);
    // One line per shortage, not one per pause; beside the request log, not in it.
    if (first)
        std::fprintf(stderr,
                     "tolvar-service: cannot accept a connection (%s), trying again "
                     "in a moment\n",
                     qPrintable(server.errorString()));
    acceptPause.start(pauseMilliseconds);
}
