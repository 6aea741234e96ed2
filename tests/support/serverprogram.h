#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// A server program of the system (a web server, a proxy) that a test runs on 127.0.0.1. Such
// programs take their port from a configuration file rather than from the system, so a port
// that was free a moment ago is written into it, and the start is repeated with another one
// when some other process took that port in between.
class ServerProgram
{
public:
    ServerProgram() = default;
    ~ServerProgram();
    ServerProgram(const ServerProgram &) = delete;
    ServerProgram &operator=(const ServerProgram &) = delete;

    // The program's path from PATH or the system's sbin folders; empty when it is missing.
    static QString find(const QString &name);
    // What a test does about a missing program: on CI (CI=true) it fails, elsewhere it skips.
    static bool mustFailWhenMissing();

    // `configure(port)` writes the configuration for `port` and returns the arguments to start
    // `program` with. True once the program accepts connections on the port; false, with what
    // it printed in `error`, when no try got that far.
    bool start(const QString &program, const std::function<QStringList(quint16)> &configure,
               QString *error);
    // Ends the program (SIGTERM, then SIGKILL) and returns everything it printed.
    QString stop();

    quint16 port() const { return listeningPort; }
    bool isRunning() const { return process.state() == QProcess::Running; }

private:
    QProcess process;
    quint16 listeningPort = 0;
    QString printed;
};
