#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

// How a loader started while another one runs for the same user reaches that one: the running
// loader listens on a local socket (a named pipe on Windows) whose name only that user's loaders
// form, and a later one asks it to come to the front instead of ending unseen.
//
// What arrives on the socket comes from whatever process of the user connected: a request is
// one short fixed line, read within a bounded time and size; anything else closes the
// connection.
class FrontDoor : public QObject
{
    Q_OBJECT

public:
    explicit FrontDoor(QObject *parent = nullptr);

    // The socket's name for the loaders whose user data folder is `userDataPath`.
    static QString nameFor(const QString &userDataPath);

    // Starts answering later loaders. `ownsName`: this loader holds the single-run lock, so a
    // socket left at the name by a loader that crashed is its own to replace. False, with the
    // reason in errorString(), when it cannot listen.
    bool open(const QString &name, bool ownsName);
    QString errorString() const;

    struct Knock
    {
        bool answered = false;
        QString reason; // why not, when not answered
    };
    // Asks the loader listening at `name` to come to the front and waits for its word, at most
    // `timeoutMs` for the connection and again for the answer.
    static Knock askToComeForward(const QString &name, int timeoutMs);

signals:
    // A later loader asked; the owner brings its windows to the front.
    void comeForwardRequested();

private:
    void takeConnection();
    void readRequest(QLocalSocket *socket);

    QLocalServer *server = nullptr;
    int openConnections = 0;
};
