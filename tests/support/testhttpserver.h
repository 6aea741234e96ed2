#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 for tests: each request gets its own connection
// (answers carry "Connection: close"), and a test decides per path what is sent back,
// including broken answers (a dropped body, silence, endless redirects).
class TestHttpServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // as sent: path and query
        QString path;
        QUrlQuery query;
        QHash<QByteArray, QByteArray> headers; // names in lower case

        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
        bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
    };
    using Headers = QList<QPair<QByteArray, QByteArray>>;
    using Handler = std::function<void(const Request &, QTcpSocket *)>;

    explicit TestHttpServer(QObject *parent = nullptr);
    ~TestHttpServer() override;

    bool listen(quint16 port = 0);
    // Serves HTTPS instead: TLS with the PEM certificate and private key at the given paths.
    bool listenTls(const QString &certificatePath, const QString &keyPath, quint16 port = 0);
    // Why this process cannot answer TLS handshakes as a server, or an empty string when it can:
    // a test whose rows need listenTls skips them with this reason.
    static QString tlsServerMissing();
    quint16 port() const;
    // http:// or, after listenTls, https:// on 127.0.0.1 (or on the host set below).
    QUrl url(const QString &pathAndQuery) const;
    // The host that url() names instead of 127.0.0.1: a name that only a proxy passing
    // requests on to this server reaches it by.
    void setUrlHost(const QString &host) { urlHost = host; }

    // Makes TLS connections of this process trust the PEM certificate at `certificatePath`
    // (as well as the system's authorities), so a test server's own certificate passes.
    static bool trustCertificate(const QString &certificatePath);

    // Exact path match; a path without a route is answered with 404.
    void route(const QString &path, Handler handler);
    // Serves `body` at `path` to requests that log in with Basic `userColonPassword`; any other
    // request gets a 401 that asks for a login.
    void routeBehindLogin(const QString &path, const QByteArray &userColonPassword,
                          const QByteArray &body);
    QList<Request> requests() const { return received; }
    int requestCount(const QString &path) const;

    static QByteArray statusLine(int status);
    // The head of an answer carrying `size` bytes tagged `etag`, through the blank line: a 206 from
    // the offset an open-ended "bytes=N-" `range` asks for when the caller lets it apply
    // (`rangeApplies`), else a 200 for the whole. `start` is set to the first byte the body must
    // carry. An offset at or past the end is answered 416 here, and the head is then empty.
    static QByteArray rangeHead(QTcpSocket *socket, const QByteArray &range, bool rangeApplies,
                                qint64 size, const QByteArray &etag, qint64 *start);
    static void respond(QTcpSocket *socket, int status, const QByteArray &body,
                        const Headers &headers = {});
    static void respondChunked(QTcpSocket *socket, int status, const QByteArray &body,
                               const Headers &headers = {}, int chunkSize = 4096);
    static void redirect(QTcpSocket *socket, int status, const QByteArray &location);
    // Sends the headers with the full length, then only part of the body, then closes.
    static void respondTruncated(QTcpSocket *socket, const QByteArray &body, qint64 sentBytes,
                                 const Headers &headers = {});
    // Sends `size` bytes made by `pattern(offset)` without holding the body in memory.
    static void respondStreamed(QTcpSocket *socket, qint64 size,
                                std::function<QByteArray(qint64 offset, qint64 length)> piece,
                                const Headers &headers = {});

    // A 200 whose head declares `declaredLength` bytes (-1: chunked, no length) and whose body
    // never ends: pattern bytes as fast as the peer takes them, until `capBytes` are sent (so a
    // client that does not stop cannot fill the disk), then the connection drops. The counter
    // returned follows the body bytes sent.
    static std::shared_ptr<qint64> respondWithoutEnd(QTcpSocket *socket, qint64 declaredLength,
                                                     qint64 capBytes);

    // A deterministic body for size tests: byte i is (i * 7 + i / 251) & 0xff.
    static QByteArray patternBytes(qint64 offset, qint64 length);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    void adoptServer(QTcpServer *newServer);

    QTcpServer *server;
    bool tls = false;
    QString urlHost = QStringLiteral("127.0.0.1");
    QHash<QString, Handler> routes;
    QList<Request> received;
    QHash<QTcpSocket *, QByteArray> pending;
};
