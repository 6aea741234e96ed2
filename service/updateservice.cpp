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
    connect(&server, &QTcpServer::newConnection, this, &UpdateService::takeConnections);
    connect(&server, &QTcpServer::acceptError, this, &UpdateService::onAcceptError);
    acceptPause.setSingleShot(true);
    connect(&acceptPause, &QTimer::timeout, &server, &QTcpServer::resumeAccepting);
}

bool UpdateService::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void UpdateService::takeConnections()
{
    // A connection came through: whatever stood in the way has passed.
    pauseMilliseconds = 0;
    while (QTcpSocket *socket = server.nextPendingConnection())
        new ServiceConnection(socket, root, this);
}

void UpdateService::onAcceptError()
{
    server.pauseAccepting();
    const bool first = pauseMilliseconds == 0;
    pauseMilliseconds = first ? FIRST_PAUSE_MS : qMin(2 * pauseMilliseconds, LONGEST_PAUSE_MS);
    // One line per shortage, not one per pause; beside the request log, not in it.
    if (first)
        std::fprintf(stderr, "tolvar-service: cannot accept a connection (%s), trying again "
                             "in a moment\n",
                     qPrintable(server.errorString()));
    acceptPause.start(pauseMilliseconds);
}
