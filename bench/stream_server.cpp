// Serves one streamed answer of a given size on 127.0.0.1 for transfer measurements:
//     bench-stream-server <bytes> [port]
// GET /package answers with Content-Length <bytes>; the body is produced piece by piece, so
// the server itself stays small whatever the size. Prints the URL, then serves until killed.
#include "testhttpserver.h"

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool sizeOk = false;
    const qint64 size = arguments.value(1).toLongLong(&sizeOk);
    const quint16 port = quint16(arguments.value(2, QStringLiteral("0")).toUInt());
    if (!sizeOk || size < 0) {
        QTextStream(stderr) << "usage: bench-stream-server <bytes> [port]\n";
        return 2;
    }

    // One precomputed block repeated: producing the bytes must not be what is measured.
    const QByteArray block = TestHttpServer::patternBytes(0, 1 << 20);
    TestHttpServer server;
    server.route("/package", [size, block](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respondStreamed(socket, size, [block](qint64, qint64 length) {
            return length == block.size() ? block : block.left(length);
        });
    });
    if (!server.listen(port)) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    QTextStream(stdout) << server.url("/package").toString() << Qt::endl;
    return app.exec();
}
