// A loader started while another one runs for the same user, as a user who double-clicks
// twice does: the running loader (a real process, held on its first question to the service)
// brings its window, the question it has open or its download window to the front, and the
// later one says so and ends at once. Also after a loader was killed, whose lock and socket the
// next one takes over.
#include "loaderfixture.h"
#include "moduleservice.h"
#include "patience.h"

#include <QPointer>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString loaderProgram = QStringLiteral(TOLVAR_E2E_LOADER);

const char ASKED[] = "已请运行中的安装器显示到最前";
const char CAME_FORWARD[] = "另一个安装器启动, 显示到最前";

} // namespace

class TestSecondStart : public QObject
{
    Q_OBJECT
private slots:
    void runningLoaderComesForward_data();
    void runningLoaderComesForward();
};

void TestSecondStart::runningLoaderComesForward_data()
{
    QTest::addColumn<bool>("killedBefore");
    QTest::addColumn<bool>("startFailureQuestion");
    // The running loader is held in its first download instead of its first check.
    QTest::addColumn<bool>("downloading");
    // The window the running loader names as brought to the front.
    QTest::addColumn<QString>("front");

    QTest::newRow("checking") << false << false << false << "MainWindow";
    QTest::newRow("start-failure question open")
        << false << true << false << "QMessageBox \"确认\"";
    QTest::newRow("download window open") << false << false << true << "Downloader";
    QTest::newRow("after a killed loader") << true << false << false << "MainWindow";
}

void TestSecondStart::runningLoaderComesForward()
{
    QFETCH(bool, killedBefore);
    QFETCH(bool, startFailureQuestion);
    QFETCH(bool, downloading);
    QFETCH(QString, front);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    const LoaderPaths paths(home.path());
    ModuleService service;
    QVERIFY(service.listen());
    service.publishStandardModules();
    // Every loader's first question stays unanswered until the test lets the running one go;
    // or the first package comes half-way and the rest only then.
    QList<QPointer<QTcpSocket>> held;
    const QString packagePath = QStringLiteral("/packages/winx64-1.2.zip");
    const QByteArray package = service.package("winx64");
    if (downloading) {
        service.http().route(packagePath, [&](const TestHttpServer::Request &, QTcpSocket *socket) {
            socket->write(TestHttpServer::statusLine(200) +
                          "Content-Length: " + QByteArray::number(package.size()) +
                          "\r\nConnection: close\r\n\r\n" + package.left(package.size() / 2));
            held.append(socket);
        });
    } else {
        service.answerAppcast("loader", [&](const TestHttpServer::Request &, QTcpSocket *socket) {
            held.append(socket);
        });
    }

    if (killedBefore) {
        QProcess killed;
        QVERIFY(startLoaderProcess(killed, loaderProgram, paths));
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), 1, PATIENCE_MS);
        killed.kill();
        QVERIFY(killed.waitForFinished(PATIENCE_MS));
    }
    if (startFailureQuestion)
        QVERIFY(writeWholeFile(paths.markerPath(), "third"));

    QProcess running;
    QVERIFY(startLoaderProcess(running, loaderProgram, paths));
    QString runningLog;
    const auto readRunning = [&] {
        runningLog += QString::fromUtf8(running.readAll());
    };
    const int asksBefore = held.size();
    // It holds the lock once it names the program's folder.
    QVERIFY(serveEventsUntil(
        [&] {
            readRunning();
            return runningLog.contains(QStringLiteral("程序目录"));
        },
        PATIENCE_MS));
    if (!startFailureQuestion)
        QTRY_COMPARE_WITH_TIMEOUT(held.size(), asksBefore + 1, PATIENCE_MS);

    // The running loader may not show the window yet when the first later one knocks; each
    // knock must be answered, and one of them brings the window.
    const QString broughtForward = QString::fromUtf8(CAME_FORWARD) + ' ' + front;
    QDeadlineTimer deadline(PATIENCE_MS);
    while (!runningLog.contains(broughtForward)) {
        QVERIFY2(!deadline.hasExpired(), qPrintable(runningLog));
        const LoaderRunResult later = runLoaderProcess(loaderProgram, paths);
        QVERIFY2(later.finished && later.exitStatus == QProcess::NormalExit && later.exitCode == 0,
                 qPrintable(later.log));
        QVERIFY2(later.log.contains(QString::fromUtf8(ASKED)), qPrintable(later.log));
        // It ended without touching the service or the folders.
        QCOMPARE(held.size(), asksBefore + (startFailureQuestion ? 0 : 1));
        serveEventsUntil(
            [&] {
                readRunning();
                return runningLog.contains(broughtForward);
            },
            2000);
    }
    QVERIFY(running.state() == QProcess::Running);

    if (startFailureQuestion) {
        // Nobody can answer the question off screen; the test ends the loader instead.
        running.kill();
        QVERIFY(running.waitForFinished(PATIENCE_MS));
        return;
    }
    if (downloading) {
        QCOMPARE(held.size(), 1);
        QVERIFY(held.first());
        held.first()->write(package.mid(package.size() / 2));
        held.first()->disconnectFromHost();
    } else {
        service.answerAppcast("loader", nullptr);
        for (QTcpSocket *socket : std::as_const(held)) {
            if (socket)
                TestHttpServer::respond(socket, 404, "");
        }
    }
    QVERIFY(serveEventsUntil([&] { return running.state() == QProcess::NotRunning; }, PATIENCE_MS));
    readRunning();
    QVERIFY2(running.exitStatus() == QProcess::NormalExit && running.exitCode() == 0,
             qPrintable(runningLog));
    QCOMPARE(readWholeFile(paths.ledgerPath()), ModuleService::standardLedgerAfterFirstStart());
}

QTEST_GUILESS_MAIN(TestSecondStart)
#include "tst_secondstart.moc"
