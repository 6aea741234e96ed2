#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>

// The bundled update service: answers the loader's appcast questions and serves the packages
// of one published folder.
//
// Built on QTcpServer rather than Qt HttpServer: the service must see each request target
// exactly as sent to refuse "..", in every spelling, before anything normalises it; it streams
// packages from disk instead of holding them in memory; it logs every answer, malformed
// requests included; and it does not depend on a module whose interface was still a
// technical preview in Qt 6.4.
class UpdateService : public QObject
{
    Q_OBJECT
public:
    explicit UpdateService(const QString &root, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return server.serverPort(); }
    QString errorString() const { return server.errorString(); }

private:
    void takeConnections();
    void onAcceptError();

    QString root;
    QTcpServer server;
    // At the open-file limit, accepting fails at once for as long as the limit lasts: the
    // service stops asking for a while instead of spinning on the refusals.
    QTimer acceptPause;
    int pauseMilliseconds = 0;
};
