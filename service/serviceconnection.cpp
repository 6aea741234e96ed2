#include "serviceconnection.h"

#include "requesthead.h"
#include "requestlog.h"
#include "serviceanswer.h"

#include <QDateTime>
#include <QLocale>
#include <QTcpSocket>

#include <cstdio>

namespace {

constexpr int STALL_MILLISECONDS = 30 * 1000;
constexpr qint64 BODY_PIECE = 64 * 1024;
constexpr qint64 SOCKET_BACKLOG = 256 * 1024;

void writeLog(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

QByteArray httpDate()
{
    return QLocale::c()
               .toString(QDateTime::currentDateTimeUtc(),
                         QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
               .toLatin1() +
           " GMT";
}

} // namespace

ServiceConnection::ServiceConnection(QTcpSocket *socket, const QString &root, QObject *parent)
    : QObject(parent)
    , socket(socket)
    , root(root)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &ServiceConnection::readRequest);
    connect(socket, &QTcpSocket::bytesWritten, this, &ServiceConnection::sendBody);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    stall.setSingleShot(true);
    connect(&stall, &QTimer::timeout, this, &ServiceConnection::giveUp);
    stall.start(STALL_MILLISECONDS);
    // Bytes that arrived before the connection was taken over are not announced again.
    if (socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &ServiceConnection::readRequest, Qt::QueuedConnection);
}

void ServiceConnection::readRequest()
{
    if (answered) {
        socket->readAll(); // one request per connection; the rest is not looked at
        return;
    }
    received += socket->read(RequestHead::MAX_SIZE + 1 - received.size());
    const qsizetype end = RequestHead::endOf(received);
    if (end >= 0) {
        const RequestHead head = RequestHead::parse(received.left(end));
        answerWith(ServiceAnswer::forRequest(root, head), head.requestLine, head.method != "HEAD");
        return;
    }
    if (received.size() > RequestHead::MAX_SIZE) {
        const RequestHead head = RequestHead::parse(received);
        answerWith(ServiceAnswer::error(400), head.requestLine, true);
    }
}

void ServiceConnection::answerWith(const ServiceAnswer &reply, const QByteArray &requestLine,
                                   bool withBody)
{
    answered = true;
    // Unread bytes at close time make the kernel reset the connection, which can swallow the
    // answer before the client reads it; what is left of the request is of no use anyway.
    socket->readAll();
    ServiceAnswer sent = reply;
    qint64 length = sent.body.size();
    if (!sent.filePath.isEmpty()) {
        body.setFileName(sent.filePath);
        const bool opened = body.open(QIODevice::ReadOnly);
        // The file may have changed since the answer was chosen; a range past its end now
        // cannot be kept.
        const qint64 available = opened ? body.size() - sent.offset : -1;
        if (!opened || available < 0 || (sent.length > available) || !body.seek(sent.offset)) {
            body.close();
            sent = ServiceAnswer::error(404);
            length = sent.body.size();
        } else {
            length = sent.length >= 0 ? sent.length : available;
        }
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(sent.status) + ' ' +
                      ServiceAnswer::reasonPhrase(sent.status) + "\r\n";
    head += "Date: " + httpDate() + "\r\n";
    head += "Server: tolvar-service\r\n";
    for (const auto &[name, value] : std::as_const(sent.headers))
        head += name + ": " + value + "\r\n";
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += "Connection: close\r\n\r\n";

    writeLog(requestLogLine(QDateTime::currentDateTimeUtc(), socket->peerAddress().toString(),
                            requestLine, sent.status, withBody ? length : 0));

    socket->write(head);
    if (!withBody) {
        body.close();
        socket->disconnectFromHost();
        return;
    }
    if (!body.isOpen()) {
        socket->write(sent.body);
        socket->disconnectFromHost();
        return;
    }
    bodyLeft = length;
    stall.start(STALL_MILLISECONDS);
    sendBody();
}

void ServiceConnection::sendBody()
{
    if (!body.isOpen())
        return;
    stall.start(STALL_MILLISECONDS);
    while (bodyLeft > 0 && socket->bytesToWrite() < SOCKET_BACKLOG) {
        const QByteArray piece = body.read(qMin(BODY_PIECE, bodyLeft));
        if (piece.isEmpty()) {
            // The file shrank or failed under us; the promised length can no longer be kept,
            // and a cut connection tells the client so.
            body.close();
            socket->abort();
            return;
        }
        socket->write(piece);
        bodyLeft -= piece.size();
    }
    if (bodyLeft == 0) {
        body.close();
        socket->disconnectFromHost(); // the stall timer still guards a client that stops reading
    }
}

void ServiceConnection::giveUp()
{
    if (!answered) {
        answered = true;
        const ServiceAnswer timeout = ServiceAnswer::error(408);
        writeLog(requestLogLine(QDateTime::currentDateTimeUtc(), socket->peerAddress().toString(),
                                RequestHead::parse(received).requestLine, 408,
                                timeout.body.size()));
        socket->write("HTTP/1.1 408 Request Timeout\r\nContent-Length: " +
                      QByteArray::number(timeout.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      timeout.body);
        socket->disconnectFromHost();
        return;
    }
    body.close();
    socket->abort();
}
