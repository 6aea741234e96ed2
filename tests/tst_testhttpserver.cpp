// The loopback server that the other tests build on: if it misframes an answer, every
// transfer test above it would fail for the wrong reason.
#include "patience.h"
#include "testhttpserver.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

// Sends one GET per data row to a server inside the test process and checks what Qt's network
// client makes of the answer: status, error state and body. A row's mode is also the path it asks
// for, so it has to match a route registered in answers(), and its secure flag chooses between TLS
// and plain HTTP. The expected bodies repeat what the routes send, so the two must change
// together.
class TestTestHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
};

void TestTestHttpServer::answers_data()
{
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("expectedStatus");
    QTest::addColumn<QByteArray>("expectedBody");
    QTest::addColumn<bool>("expectError");

    QTest::newRow("plain") << false << "plain" << 200 << QByteArray("hello") << false;
    QTest::newRow("chunked") << false << "chunked" << 200 << QByteArray(10000, 'x') << false;
    QTest::newRow("streamed") << false << "streamed" << 200
                              << TestHttpServer::patternBytes(0, 3 << 20) << false;
    // The empty mode requests "/?lib=core", which matches none of the routes; the client reports a
    // 404 as an error.
    QTest::newRow("no route") << false << "" << 404 << QByteArray("not found\n") << true;
    // The status line arrives before the connection is cut, so this row expects both a 200 and an
    // error.
    QTest::newRow("truncated") << false << "truncated" << 200 << QByteArray("abc") << true;
    QTest::newRow("https plain") << true << "plain" << 200 << QByteArray("hello") << false;
    QTest::newRow("https streamed")
        << true << "streamed" << 200 << TestHttpServer::patternBytes(0, 3 << 20) << false;
}

void TestTestHttpServer::answers()
{
    QFETCH(bool, secure);
    QFETCH(QString, mode);
    QFETCH(int, expectedStatus);
    QFETCH(QByteArray, expectedBody);
    QFETCH(bool, expectError);

    TestHttpServer server;
    if (secure) {
        // Skips only the https rows where TLS cannot be served; the plain rows still run.
        if (const QString missing = TestHttpServer::tlsServerMissing(); !missing.isEmpty())
            QSKIP(qPrintable(missing));
        QVERIFY(TestHttpServer::trustCertificate(TOLVAR_TEST_DATA "/tls/loopback.crt"));
        QVERIFY(server.listenTls(TOLVAR_TEST_DATA "/tls/loopback.crt",
                                 TOLVAR_TEST_DATA "/tls/loopback.key"));
        QCOMPARE(server.url("/").scheme(), QString("https"));
    } else {
        QVERIFY(server.listen());
    }
    server.route("/plain", [](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respond(s, 200, "hello");
    });
    server.route("/chunked", [](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respondChunked(s, 200, QByteArray(10000, 'x'));
    });
    server.route("/streamed", [](const TestHttpServer::Request &, QTcpSocket *s) {
        // 3 << 20 is 3145728 bytes, from the same generator that built the row's expected body.
        TestHttpServer::respondStreamed(s, 3 << 20, &TestHttpServer::patternBytes);
    });
    server.route("/truncated", [](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respondTruncated(s, "abcdef", 3);
    });

    QNetworkAccessManager manager;
    QNetworkRequest request(server.url("/" + mode + "?lib=core"));
    request.setRawHeader("User-Agent", "probe");
    QNetworkReply *reply = manager.get(request);
    // No event loop runs between get() and this line, so the spy cannot miss finished().
    QSignalSpy finished(reply, &QNetworkReply::finished);
    QVERIFY(finished.wait(PATIENCE_MS));
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), expectedStatus);
    QCOMPARE(reply->error() != QNetworkReply::NoError, expectError);
    if (!expectError)
        QCOMPARE(reply->readAll(), expectedBody);
    // A resent request would make this 2.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().query.queryItemValue("lib"), QString("core"));
    // Sent as "User-Agent" and looked up in lower case, as header names ignore case.
    QCOMPARE(server.requests().first().header("user-agent"), QByteArray("probe"));
    reply->deleteLater();
}

QTEST_MAIN(TestTestHttpServer)
#include "tst_testhttpserver.moc"
