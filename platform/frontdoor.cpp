#include "frontdoor.h"

#include "filedigest.h"
#include "platform.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

namespace {

const QByteArray REQUEST = QByteArrayLiteral("come-forward\n");
const QByteArray ANSWER = QByteArrayLiteral("coming\n");
// A peer that sends nothing useful is let go after this long.
constexpr int REQUEST_TIMEOUT_MS = 5000;
// Only the user's own processes can connect at all; this keeps a stuck one from holding more.
constexpr int MAX_OPEN_CONNECTIONS = 8;

} // namespace

FrontDoor::FrontDoor(QObject *parent)
    : QObject(parent)
{}

QString FrontDoor::nameFor(const QString &userDataPath)
{
    // The folder names the user (and, in tests, the home folder); its digest keeps the name
    // short and free of characters a pipe or socket name cannot hold.
    const QByteArray digest = bytesSha256(QDir::cleanPath(userDataPath).toUtf8()).toHex().left(24);
    return privateLocalSocketName(QStringLiteral("tolvar-loader-") + QString::fromLatin1(digest));
}

bool FrontDoor::open(const QString &name, bool ownsName)
{
    delete server;
    server = new QLocalServer(this);
    // Only this user may connect: the socket's folder is its own (Unix), the pipe's access
    // list names only it (Windows).
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &FrontDoor::takeConnection);
    if (server->listen(name))
        return true;
    if (!ownsName || server->serverError() != QAbstractSocket::AddressInUseError)
        return false;
    // Left by a loader that ended without closing it (a crash, a kill); the lock says no
    // other loader runs now.
    QLocalServer::removeServer(name);
    return server->listen(name);
}

QString FrontDoor::errorString() const
{
    return server ? server->errorString() : QString();
}

void FrontDoor::takeConnection()
{
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        if (openConnections >= MAX_OPEN_CONNECTIONS) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++openConnections;
        socket->setReadBufferSize(REQUEST.size());
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this] { --openConnections; });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
        QTimer::singleShot(REQUEST_TIMEOUT_MS, socket, [socket] { socket->abort(); });
        readRequest(socket);
    }
}

void FrontDoor::readRequest(QLocalSocket *socket)
{
    if (socket->bytesAvailable() < REQUEST.size())
        return;
    const bool asked = socket->read(REQUEST.size()) == REQUEST;
    // One request per connection: whatever else the peer sends is not read.
    disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
    if (!asked) {
        socket->abort();
        return;
    }
    socket->write(ANSWER);
    socket->disconnectFromServer();
    emit comeForwardRequested();
}

FrontDoor::Knock FrontDoor::askToComeForward(const QString &name, int timeoutMs)
{
    Knock knock;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) {
        knock.reason = socket.errorString();
        return knock;
    }
    // The running loader may take over the foreground when it raises its window (Windows
    // grants that only to the process the user started last, which is this one).
    allowOtherProcessToTakeForeground();
    socket.write(REQUEST);
    if (!socket.waitForBytesWritten(timeoutMs)) {
        knock.reason = socket.errorString();
        return knock;
    }
    QByteArray answer;
    while (answer.size() < ANSWER.size()) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(timeoutMs)) {
            knock.reason = socket.errorString();
            return knock;
        }
        answer += socket.read(ANSWER.size() - answer.size());
    }
    knock.answered = answer == ANSWER;
    if (!knock.answered)
        knock.reason = QStringLiteral("unexpected answer");
    return knock;
}
