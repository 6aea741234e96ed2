/*
 * Gives each accepted socket to its own ServiceConnection, made a child of the service so that
 * none outlives it.
 */
#include "updateservice.h"

#include "serviceconnection.h"

#include <QTcpSocket>

UpdateService::UpdateService(const QString &root, QObject *parent)
    : QObject(parent)
    , root(root)
{
    connect(&server, &QTcpServer::newConnection, this, &UpdateService::takeConnections);
}

bool UpdateService::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void UpdateService::takeConnections()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = server.nextPendingConnection())
        new ServiceConnection(socket, root, this);
}
