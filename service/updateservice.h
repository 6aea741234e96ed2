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
    // At most this many connections are served at once; the rest wait in the listening queue.
    // Each may hold two descriptors (its socket and the package it streams), so a limit below
    // the process's open-file limit keeps accepting from ever failing for want of descriptors.
    void setConnectionLimit(int limit) { connectionLimit = qMax(1, limit); }
    quint16 port() const { return server.serverPort(); }
    QString errorString() const { return server.errorString(); }

private:
    void takeConnections();
    void onAcceptError();
    void connectionEnded();

    QString root;
    QTcpServer server;
    // When accepting fails anyway (the system's file table is full), it fails at once for as
    // long as that lasts: the service stops asking for a while instead of spinning on the
    // refusals. Qt 6.4 reports such a failure only if the listening socket never met "try
    // again" before, which is why the connection limit above, not this, is the guard.
    QTimer acceptPause;
    int pauseMilliseconds = 0;
    int connectionLimit = 1000;
    int connections = 0;
    bool pausedAtLimit = false;
};
