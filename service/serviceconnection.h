#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QTimer>

class QTcpSocket;
struct ServiceAnswer;

// One client connection of the update service: reads one request head, sends one answer and
// closes. Packages are streamed from disk a piece at a time, so their size costs no memory.
// The connection deletes itself when the socket is gone.
class ServiceConnection : public QObject
{
    Q_OBJECT
public:
    ServiceConnection(QTcpSocket *socket, const QString &root, QObject *parent);

private:
    void readRequest();
    void answerWith(const ServiceAnswer &reply, const QByteArray &requestLine, bool withBody);
    void sendBody();
    void giveUp();

    QTcpSocket *socket;
    QString root;
    QByteArray received;
    bool answered = false;
    QFile body;
    qint64 bodyLeft = 0;
    QTimer stall; // a client that sends no request, or stops reading, is let go
};
