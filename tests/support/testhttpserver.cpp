/*
 * Serves HTTP, or HTTPS after listenTls(), from the event loop of the thread it lives in. A
 * connection's bytes gather in `pending` until the header block is complete; the parsed request is
 * then recorded in `received` and handed to the handler that `routes` has for its path, or
 * answered with 404. Handlers answer through the static functions, which announce "Connection:
 * close", so one connection carries one request. Nothing here blocks, so answers move on only
 * while the event loop runs.
 */
#include "testhttpserver.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

TestHttpServer::TestHttpServer(QObject *parent)
    : QObject(parent)
    , server(nullptr)
{
    adoptServer(new QTcpServer(this));
}

// Makes `newServer` the one in use and connects its signals, so that plain and TLS connections
// both reach onNewConnection(). The old server's port is given up with it, so listening comes
// afterwards. On the first call `server` is null, and deleting null does nothing.
void TestHttpServer::adoptServer(QTcpServer *newServer)
{
    delete server;
    server = newServer;
    // A TLS server queues a connection only after its handshake, and then announces it
    // through pendingConnectionAvailable alone.
    connect(server, &QTcpServer::newConnection, this, &TestHttpServer::onNewConnection);
    // When both signals come for one connection, the later one finds the queue already emptied.
    connect(server, &QTcpServer::pendingConnectionAvailable, this,
            &TestHttpServer::onNewConnection);
}

TestHttpServer::~TestHttpServer() = default;

bool TestHttpServer::listen(quint16 port)
{
    // Port 0 lets the system pick a free port, which port() then reports.
    return server->listen(QHostAddress::LocalHost, port);
}

// Certificate and key are read before the server is replaced, so a missing file or an unusable key
// returns false with the former server still in place.
bool TestHttpServer::listenTls(const QString &certificatePath, const QString &keyPath, quint16 port)
{
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificatePath);
    QFile keyFile(keyPath);
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly))
        return false;
    const QByteArray pem = keyFile.readAll();
    // The committed key is RSA, which Qt's Schannel backend needs (it hands the server's key to
    // Windows inside a PKCS#12 that it can write for RSA and DSA keys only); EC stays possible
    // for the other backends.
    QSslKey key(pem, QSsl::Rsa);
    // QSslKey does not detect the algorithm: a key of another kind than the one named comes out
    // null, hence the second try.
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec);
    if (key.isNull())
        return false;

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for a certificate of their own.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);

    auto *sslServer = new QSslServer(this);
    sslServer->setSslConfiguration(configuration);
    adoptServer(sslServer);
    tls = true;
    return listen(port);
}

QString TestHttpServer::tlsServerMissing()
{
#ifdef Q_OS_WIN
    // Wine's Schannel (8.0, on GnuTLS) is a client only: it has no AcceptSecurityContext, and
    // its CertFindChainInStore, through which Qt's Schannel backend picks the server's
    // certificate, is a stub. Its client would not trust the test certificate either: Qt hands
    // Schannel the added authorities as a PKCS#12 without a key, which Wine's import refuses.
    // Windows itself serves; only Wine's ntdll has wine_get_version.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll && GetProcAddress(ntdll, "wine_get_version"))
        return QStringLiteral("Wine's Schannel has no server side: a TLS server in this process "
                              "cannot answer");
#endif
    return QString();
}

quint16 TestHttpServer::port() const
{
    return server->serverPort();
}

QUrl TestHttpServer::url(const QString &pathAndQuery) const
{
    // The path goes in last, since a "%20" or "%1" inside it would be taken for a place marker by
    // any later arg().
    return QUrl(QStringLiteral("%1://%2:%3%4")
                    .arg(tls ? QStringLiteral("https") : QStringLiteral("http"), urlHost)
                    .arg(port())
                    .arg(pathAndQuery));
}

// Adds to the process-wide default configuration, which connections set up later start from. It
// begins with the present default, so authorities added earlier stay, and nothing here removes
// them again.
bool TestHttpServer::trustCertificate(const QString &certificatePath)
{
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(certificatePath);
    if (certificates.isEmpty())
        return false;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    return true;
}

void TestHttpServer::route(const QString &path, Handler handler)
{
    // A second handler for the same path replaces the first. The query is no part of the key:
    // /a?x=1 and /a?x=2 both reach the handler for /a.
    routes.insert(path, std::move(handler));
}

void TestHttpServer::routeBehindLogin(const QString &path, const QByteArray &userColonPassword,
                                      const QByteArray &body)
{
    // Basic authentication sends "user:password" in base64, so "a:b" is expected as "Basic YTpi".
    const QByteArray expected = "Basic " + userColonPassword.toBase64();
    route(path, [expected, body](const Request &request, QTcpSocket *socket) {
        if (request.header("authorization") == expected)
            respond(socket, 200, body);
        else
            respond(socket, 401, "who are you?\n",
                    {{"WWW-Authenticate", "Basic realm=\"packages\""}});
    });
}

// Requests that ended in a 404 count too, as they are recorded before the route is looked up.
int TestHttpServer::requestCount(const QString &path) const
{
    int count = 0;
    for (const Request &request : received) {
        if (request.path == path)
            ++count;
    }
    return count;
}

void TestHttpServer::onNewConnection()
{
    // Several connections may be waiting when one signal arrives, so the queue is emptied each
    // time.
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Dropped with the socket, whose address a later socket may get. The socket is deleted
            // later because it is still emitting this signal.
            pending.remove(socket);
            socket->deleteLater();
        });
    }
}

void TestHttpServer::onReadyRead(QTcpSocket *socket)
{
    // The first access creates an empty buffer. TCP may deliver the headers in several pieces, so
    // they are collected over as many calls as it takes.
    QByteArray &buffer = pending[socket];
    buffer += socket->readAll();
    // The request counts as complete at the blank line; a body is neither waited for nor kept.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    buffer.clear();
    // Later bytes on this connection are ignored: every answer closes it.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);

    Request request;
    // value() gives an empty field where the request line is too short, instead of reading past
    // the list's end.
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Only the first colon separates, so "Host: localhost:80" keeps its port; a line without a
        // name is skipped. Names are stored in lower case because HTTP ignores their case, so
        // handlers look them up that way.
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(),
                                   line.mid(colon + 1).trimmed());
    }
    // A proxy hands requests on with the whole address as the target (absolute form).
    const QString target = QString::fromLatin1(request.target);
    const bool absolute =
        target.startsWith(QLatin1String("http://")) || target.startsWith(QLatin1String("https://"));
    // An ordinary target such as /a?x=1 gets a made-up scheme and host, so that QUrl can split it
    // into path /a and query x=1.
    const QUrl parsed(absolute ? target : QStringLiteral("http://127.0.0.1") + target);
    request.path = parsed.path();
    request.query = QUrlQuery(parsed.query());
    // Recorded before the handler runs, so whatever the answer sets off already finds this request
    // counted.
    received.append(request);

    const auto handler = routes.constFind(request.path);
    if (handler == routes.constEnd()) {
        respond(socket, 404, "not found\n");
        return;
    }
    (*handler)(request, socket);
}

QByteArray TestHttpServer::statusLine(int status)
{
    // Goes out with any code not listed below; clients act on the number.
    QByteArray reason = "Status";
    switch (status) {
    case 200:
        reason = "OK";
        break;
    case 301:
        reason = "Moved Permanently";
        break;
    case 302:
        reason = "Found";
        break;
    case 307:
        reason = "Temporary Redirect";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    default:
        break;
    }
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

// Ends without the blank line, so that callers can add headers of their own after these.
static QByteArray headerBlock(const TestHttpServer::Headers &headers)
{
    QByteArray block;
    for (const auto &header : headers)
        block += header.first + ": " + header.second + "\r\n";
    return block;
}

void TestHttpServer::respond(QTcpSocket *socket, int status, const QByteArray &body,
                             const Headers &headers)
{
    socket->write(statusLine(status) + headerBlock(headers) + "Content-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Closes only after the queued bytes are written, so the answer is not cut short.
    socket->disconnectFromHost();
}

// Returns the head for the caller to send, followed by the body from `*start` on. An empty result
// means that a 416 has been sent already and the caller must write nothing more.
QByteArray TestHttpServer::rangeHead(QTcpSocket *socket, const QByteArray &range, bool rangeApplies,
                                     qint64 size, const QByteArray &etag, qint64 *start)
{
    *start = 0;
    QByteArray head;
    // Only the open form "bytes=N-" is honoured; "bytes=0-99" gets the whole file with 200.
    if (rangeApplies && range.startsWith("bytes=") && range.endsWith('-')) {
        *start = range.mid(6, range.size() - 7).toLongLong();
        // In a file of 1000 bytes the last valid start is 999.
        if (*start >= size) {
            respond(socket, 416, QByteArray(),
                    {{"Content-Range", "bytes */" + QByteArray::number(size)}});
            return QByteArray();
        }
        head = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
               QByteArray::number(*start) + '-' + QByteArray::number(size - 1) + '/' +
               QByteArray::number(size) + "\r\n";
    } else {
        head = statusLine(200);
    }
    // For "bytes=300-" of 1000 bytes the range reads 300-999/1000 and the length 700.
    return head + "Accept-Ranges: bytes\r\nETag: " + etag +
           "\r\nContent-Length: " + QByteArray::number(size - *start) +
           "\r\nConnection: close\r\n\r\n";
}

void TestHttpServer::respondChunked(QTcpSocket *socket, int status, const QByteArray &body,
                                    const Headers &headers, int chunkSize)
{
    QByteArray out = statusLine(status) + headerBlock(headers) +
                     "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Each chunk is its length in hex, a line end, the data and a line end: 10 bytes with a
    // chunkSize of 4 go out as 4, 4 and 2. An empty body sends only the closing zero chunk.
    // chunkSize has to be positive for the loop to advance.
    for (qsizetype offset = 0; offset < body.size(); offset += chunkSize) {
        const QByteArray chunk = body.mid(offset, chunkSize);
        out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
    }
    out += "0\r\n\r\n";
    socket->write(out);
    socket->disconnectFromHost();
}

void TestHttpServer::redirect(QTcpSocket *socket, int status, const QByteArray &location)
{
    respond(socket, status, QByteArray(), {{"Location", location}});
}

void TestHttpServer::respondTruncated(QTcpSocket *socket, const QByteArray &body, qint64 sentBytes,
                                      const Headers &headers)
{
    // The length announced is that of the whole body: with 1000 announced and 400 sent, the client
    // sees the connection end 600 bytes early.
    socket->write(statusLine(200) + headerBlock(headers) +
                  "Content-Length: " + QByteArray::number(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body.left(sentBytes));
    socket->flush();
    socket->disconnectFromHost();
}

void TestHttpServer::respondStreamed(QTcpSocket *socket, qint64 size,
                                     std::function<QByteArray(qint64, qint64)> piece,
                                     const Headers &headers)
{
    socket->write(statusLine(200) + headerBlock(headers) +
                  "Content-Length: " + QByteArray::number(size) + "\r\nConnection: close\r\n\r\n");
    static constexpr qint64 step = 1 << 20;
    // Shared because `feed` is copied into the connection below, and both copies have to advance
    // one offset.
    auto offset = std::make_shared<qint64>(0);
    auto feed = [socket, size, piece, offset] {
        // Keep at most a few pieces queued in the socket so the body never sits in memory.
        while (*offset < size && socket->bytesToWrite() < 4 * step) {
            const qint64 length = qMin(step, size - *offset);
            socket->write(piece(*offset, length));
            *offset += length;
        }
        // Waits until the socket has written out everything queued, not just until the last piece
        // is handed over.
        if (*offset >= size && socket->bytesToWrite() == 0)
            socket->disconnectFromHost();
    };
    // With the socket as context the connection ends with it, so `feed` is not called for a
    // deleted socket.
    connect(socket, &QTcpSocket::bytesWritten, socket, feed);
    feed();
}

// Sends pattern bytes until the client hangs up or about `capBytes` are queued; a negative
// `declaredLength` selects chunked coding. The returned counter goes on growing after the return
// and counts body bytes handed to the socket, which may be more than the client has read.
std::shared_ptr<qint64> TestHttpServer::respondWithoutEnd(QTcpSocket *socket, qint64 declaredLength,
                                                          qint64 capBytes)
{
    const bool chunked = declaredLength < 0;
    socket->write(statusLine(200) +
                  (chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                           : "Content-Length: " + QByteArray::number(declaredLength) + "\r\n") +
                  "Connection: close\r\n\r\n");
    static constexpr qint64 step = 64 * 1024;
    auto sent = std::make_shared<qint64>(0);
    auto feed = [socket, chunked, capBytes, sent] {
        // The counter moves in whole steps of 64 KiB, so a cap of 100000 stops at 131072.
        while (socket->state() == QAbstractSocket::ConnectedState && *sent < capBytes &&
               socket->bytesToWrite() < 4 * step) {
            const QByteArray piece = patternBytes(*sent, step);
            socket->write(chunked ? QByteArray::number(step, 16) + "\r\n" + piece + "\r\n" : piece);
            *sent += step;
        }
        // No closing chunk is sent, so a chunked answer stays unfinished even at the cap.
        if (*sent >= capBytes && socket->bytesToWrite() == 0)
            socket->abort();
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, feed);
    feed();
    return sent;
}

// Each byte depends on its position alone, so pieces cut anywhere fit together and a test can
// check a range without holding the whole body.
QByteArray TestHttpServer::patternBytes(qint64 offset, qint64 length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i) {
        const qint64 at = offset + i;
        // The division keeps the pattern from repeating every 256 bytes: position 0 gives 0, while
        // 256 gives (1792 + 1) & 0xff = 1.
        bytes[i] = char((at * 7 + at / 251) & 0xff);
    }
    return bytes;
}
