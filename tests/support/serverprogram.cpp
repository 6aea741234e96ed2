#include "serverprogram.h"

#include "patience.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Tries with a fresh port; a collision is rare, so a few are plenty.
constexpr int START_TRIES = 5;
// A loaded CI machine may take seconds to start a program.
constexpr int READY_TIMEOUT_MS = PATIENCE_MS;

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    const bool connected = socket.waitForConnected(500);
    socket.abort();
    return connected;
}

} // namespace

ServerProgram::~ServerProgram()
{
    stop();
}

QString ServerProgram::find(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {"/usr/sbin", "/sbin", "/usr/local/sbin"});
    return path;
}

bool ServerProgram::mustFailWhenMissing()
{
#ifdef Q_OS_WIN
    // scripts/deps.sh installs these peers for the Linux side; a Windows test (under Wine) has
    // none of them, and the Linux suite runs their rows.
    return false;
#else
    return qgetenv("CI") == "true";
#endif
}

bool ServerProgram::start(const QString &program,
                          const std::function<QStringList(quint16)> &configure, QString *error)
{
    for (int attempt = 0; attempt < START_TRIES; ++attempt) {
        stop();
        const quint16 port = freeLoopbackPort();
        if (port == 0) {
            *error = QStringLiteral("no free loopback port");
            return false;
        }
        printed.clear();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, configure(port));
        if (!process.waitForStarted(PATIENCE_MS)) {
            *error = program + QStringLiteral(": ") + process.errorString();
            return false;
        }
        const QDeadlineTimer deadline(READY_TIMEOUT_MS);
        while (process.state() == QProcess::Running && !deadline.hasExpired()) {
            if (accepts(port) && process.state() == QProcess::Running) {
                listeningPort = port;
                return true;
            }
            // Also notices the program's end, which a loop without events would not.
            process.waitForFinished(50);
        }
        // Most likely another process took the port since it was free: try another one.
        *error = stop();
    }
    return false;
}

QString ServerProgram::stop()
{
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    if (process.isOpen())
        printed += QString::fromLocal8Bit(process.readAll());
    listeningPort = 0;
    return printed;
}
