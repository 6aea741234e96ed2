// The download window against real servers on 127.0.0.1: what lands in the download folder,
// what is reported to the owner (once per transfer, whatever ends it), the stop and completion
// dialogs and the credentials dialog, all answered the way a user would answer them.
#include "boxanswerer.h"
#include "downloader.h"
#include "downloadtexts.h"
#include "patience.h"
#include "rangedfile.h"
#include "testhttpserver.h"
#include "wholefile.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#ifndef Q_OS_WIN
#include <csignal>
#include <sys/resource.h>
#endif

namespace {

const QString packageName = QStringLiteral("pkg.zip");
// 300 * 1024 is 307200 bytes. The "300 KB" texts in transfer_data depend on this size, and the
// held routes send the first half, 153600 bytes, before they wait.
const QByteArray package = TestHttpServer::patternBytes(0, 300 * 1024);
// A package large enough to be cut off and continued more than once.
const QString rangedName = QStringLiteral("fonts.zip");
// 2097275 bytes. The odd 123 at the end keeps the size off any round block boundary, so cuts taken
// as fractions of it fall at uneven offsets too.
const QByteArray rangedBody = TestHttpServer::patternBytes(0, 2 * 1024 * 1024 + 123);

// Builds a step for BoxAnswerer that presses one standard button of a message box. The QVERIFYs
// fail the test if the dialog is no message box or lacks that button, but they return only from
// the step, not from the test function that is running.
BoxAnswerer::Step clickMessageButton(QMessageBox::StandardButton button)
{
    // The button is captured by value because the step runs long after this function has returned.
    return [button](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        QVERIFY(box->button(button));
        box->button(button)->click();
    };
}

// Finds a widget of the window by its object name, at any depth. The object names are therefore
// relied on by these tests: renaming a widget in the window breaks the lookup here.
template <typename T>
T *part(Downloader &downloader, const char *name)
{
    T *widget = downloader.findChild<T *>(QString::fromLatin1(name));
    Q_ASSERT(widget);
    return widget;
}

// Records what the desktop is asked to open.
class OpenedFiles : public QObject
{
    Q_OBJECT
public:
    // One entry per request, in order and with repeats, so a package opened twice shows up as two
    // entries.
    QList<QUrl> urls;
public slots:
    // Has to remain a slot with this name: QDesktopServices::setUrlHandler is given the string
    // "open" and finds the method through the meta-object.
    void open(const QUrl &url) { urls.append(url); }
};

QStringList partialFiles(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Dirs);
}

#ifndef Q_OS_WIN
// Lowers this process's file size limit, so that writing past it fails as on a full disk.
class FileSizeLimit
{
public:
    // Works on the whole process: while an object of this type lives, no file written by the test
    // program can grow past the given size. Keep its lifetime as short as the case allows.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        // The default action of SIGXFSZ ends the process. With the signal ignored, a write past
        // the limit returns an error instead, which is what the download code is meant to meet.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved;
        // Only the soft limit goes down. The hard limit keeps its saved value, so the destructor
        // can raise the soft one again without special rights.
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        // The limit goes back up before the signal handler does. In the other order, a write
        // between the two calls could still exceed the lowered limit and end the process.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit saved{};
    void (*previousHandler)(int) = nullptr;
};
#endif

// Observes QCoreApplication::quit: the request reaches the application as a Quit event.
class QuitWatcher : public QObject
{
public:
    // A filter installed on the application object sees the events of every object in the main
    // thread, which is why eventFilter compares the watched object with qApp.
    QuitWatcher() { qApp->installEventFilter(this); }
    ~QuitWatcher() override { qApp->removeEventFilter(this); }
    // Stays true once set, so a watcher serves for one observation.
    bool requested = false;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == qApp && event->type() == QEvent::Quit)
            requested = true;
        // The event is passed on, so a quit request is recorded and still ends the running loop.
        return false;
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared and calls init and cleanup around
// each data row. Each row therefore gets an empty download folder and a new server with just the
// two common routes; further routes are added inside the test functions. Only the home folder is
// shared by the whole run.
class TestDownloader : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void window();
    void transfer_data();
    void transfer();
    void endings_data();
    void endings();
    void authentication_data();
    void authentication();
    void stopDuringThePause();
    void retriesKeepTheirProgress();
    void completion_data();
    void completion();
    void completionWithoutFileName();
    // Runs the application's own event loop; kept last.
    void mandatoryQuit_data();
    void mandatoryQuit();

private:
    // Together with releaseHeld this splits a transfer in two, so that a test can act at a moment
    // when data has arrived but the end has not.
    void serveHeld(QTcpSocket *socket, const TestHttpServer::Headers &headers = {});
    void releaseHeld();
    // Returns the path at which the package should appear if the transfer succeeds; the partial
    // file is that path with .part added.
    QString startPackage(Downloader &downloader, const QUrl &url);
    // Serves `file`, holding the larger package, at /packages/fonts.zip.
    void serveRangedPackage(RangedFile *file);
    // Sets `downloader` up for that package, with short pauses between its tries.
    void prepareRanged(Downloader &downloader);

    // Stands in for the user's home folder, so the default download folder lies in a temporary
    // place that goes away with this object.
    QTemporaryDir home;
    std::unique_ptr<QTemporaryDir> folder;
    std::unique_ptr<TestHttpServer> server;
    // Sockets whose reply is still unfinished. They are guarded pointers because a socket may be
    // deleted while it is listed here, for instance after the client has closed the connection.
    QList<QPointer<QTcpSocket>> held;
};

void TestDownloader::initTestCase()
{
    QVERIFY(home.isValid());
    // Must happen before a Downloader is created, since window() expects the default download
    // folder to lie below this path.
    qputenv("HOME", home.path().toLocal8Bit());
    // The tests watch quit requests themselves; hiding or closing a window must not end the
    // loop they run.
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestDownloader::init()
{
    // Assigning a new folder also removes one left from before, with its contents, so no row can
    // find a package saved by another.
    folder = std::make_unique<QTemporaryDir>();
    QVERIFY(folder->isValid());

    server = std::make_unique<TestHttpServer>();
    QVERIFY(server->listen());
    server->route("/package", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 200, package);
    });
    server->route("/held", [this](const TestHttpServer::Request &, QTcpSocket *socket) {
        serveHeld(socket);
    });
}

void TestDownloader::cleanup()
{
    // Also runs after a failed test, when sockets may still be waiting with half a reply sent.
    // They are aborted while the server still exists, and the server goes before the folder.
    for (const QPointer<QTcpSocket> &socket : std::as_const(held)) {
        if (socket)
            socket->abort();
    }
    held.clear();
    server.reset();
    folder.reset();
}

// Sends the headers and the first half of the package, then waits for releaseHeld.
void TestDownloader::serveHeld(QTcpSocket *socket, const TestHttpServer::Headers &headers)
{
    // The header promises all 307200 bytes while only 153600 follow, so the client keeps waiting
    // for the rest rather than taking the transfer as complete.
    QByteArray head = TestHttpServer::statusLine(200);
    for (const auto &header : headers)
        head += header.first + ": " + header.second + "\r\n";
    head +=
        "Content-Length: " + QByteArray::number(package.size()) + "\r\nConnection: close\r\n\r\n";
    socket->write(head + package.left(package.size() / 2));
    held.append(socket);
}

void TestDownloader::releaseHeld()
{
    // Every socket still alive gets the second half. As the first half was left(size / 2) and this
    // one is mid(size / 2), the two join without a gap or an overlap.
    for (const QPointer<QTcpSocket> &socket : std::as_const(held)) {
        if (!socket)
            continue;
        socket->write(package.mid(package.size() / 2));
        // Closes only after the pending bytes have been written; abort() here would throw them
        // away and cut the package short.
        socket->disconnectFromHost();
    }
    // Without this, a second call would send the tail again to sockets that are already finished.
    held.clear();
}

// Turns custom install procedures on, so that a completed transfer asks nothing, and makes the
// update optional. Tests that need other settings change them right after this call, which is
// early enough because the reply is handled only once events are processed.
QString TestDownloader::startPackage(Downloader &downloader, const QUrl &url)
{
    downloader.setDownloadDir(folder->path());
    downloader.setUseCustomInstallProcedures(true);
    downloader.setUrlId(QStringLiteral("module-url"));
    downloader.setFileName(packageName);
    downloader.setMandatoryUpdate(false);
    downloader.startDownload(url);
    return QDir(folder->path()).filePath(packageName);
}

void TestDownloader::serveRangedPackage(RangedFile *file)
{
    // The route keeps the bare pointer, so the RangedFile must outlive every request that can
    // reach it. Its cuts may still be set after this call, up to the start of the download.
    file->body = rangedBody;
    server->route("/packages/fonts.zip",
                  [file](const TestHttpServer::Request &request, QTcpSocket *socket) {
                      serveRanged(file, request, socket);
                  });
}

// Leaves the start to the caller, unlike startPackage, so a test can replace the limits or attach
// its observers first.
void TestDownloader::prepareRanged(Downloader &downloader)
{
    DownloadLimits fast;
    // One entry per further try: a transfer that breaks off may be continued three times, after
    // 10, 20 and 40 ms.
    fast.retryPausesMs = {10, 20, 40};
    downloader.setLimits(fast);
    downloader.setDownloadDir(folder->path());
    downloader.setUseCustomInstallProcedures(true);
    downloader.setUrlId(QStringLiteral("module-url"));
    downloader.setFileName(rangedName);
}

void TestDownloader::window()
{
    Downloader downloader;
    QCOMPARE(downloader.windowTitle(), QString("Updater"));
    QCOMPARE(downloader.windowModality(), Qt::ApplicationModal);
    QVERIFY(downloader.windowFlags() & Qt::Dialog);
    QVERIFY(downloader.windowFlags() & Qt::CustomizeWindowHint);
    // Qt::CustomizeWindowHint switches off the default title bar hints, which is what allows the
    // close button to be left out while the window remains a dialog.
    QVERIFY(!(downloader.windowFlags() & Qt::WindowCloseButtonHint));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(downloader.minimumSize(), downloader.maximumSize());

    // The picture comes from the library's own resource collection.
    const QPixmap icon = part<QLabel>(downloader, "updater_icon")->pixmap();
    // Also shows that the resource was found: a pixmap that failed to load has the size 0 x 0. The
    // picture has twice the label's width and height in pixels.
    QCOMPARE(icon.size(), QSize(96, 96));
    QCOMPARE(part<QLabel>(downloader, "updater_icon")->size(), QSize(48, 48));
    // isHidden rather than isVisible, because the window has not been shown yet and every child of
    // it is invisible for that reason alone. isHidden tells whether the button itself was hidden.
    QVERIFY(part<QPushButton>(downloader, "openButton")->isHidden());
    QVERIFY(!part<QPushButton>(downloader, "openButton")->isEnabled());

#ifdef Q_OS_WIN
    // Windows takes the home folder from the user's profile, never from HOME.
    const QString userHome = QDir::fromNativeSeparators(qEnvironmentVariable("USERPROFILE"));
#else
    const QString userHome = home.path();
#endif
    // absolutePath drops the trailing slash, so the expected value ends in "/Downloads".
    QCOMPARE(downloader.downloadDir(), QDir(userHome + "/Downloads/").absolutePath());
    downloader.setDownloadDir(folder->path());
    QCOMPARE(downloader.downloadDir(), folder->path());
}

void TestDownloader::transfer_data()
{
    QTest::addColumn<QString>("route");
    // An empty value stands for an agent that was not customised: the request must then go out
    // without "Updater" in its user-agent header.
    QTest::addColumn<QString>("userAgent");
    // True where the reply carries no total length, so the bar can only show that something is
    // going on.
    QTest::addColumn<bool>("busyWhileRunning");
    QTest::addColumn<QString>("finalStatus");

    QTest::newRow("known length") << "/held"
                                  << "Tolvar/1.0.7 (Qt; Updater)" << false
                                  << QString::fromUtf8("正在下载更新 (300 KB of 300 KB)");
    // The total is unknown while the data flows, yet the last status still names one: the count of
    // bytes received serves as the total once the transfer is over.
    QTest::newRow("chunked, size unknown")
        << "/dribble"
        << "" << true << QString::fromUtf8("正在下载更新 (300 KB of 300 KB)");
    // Several times the reply's 4 MiB read buffer, streamed without ever being whole in memory.
    QTest::newRow("six times the read buffer")
        << "/large"
        << "" << false << QString::fromUtf8("正在下载更新 (24 MB of 24 MB)");
}

void TestDownloader::transfer()
{
    QFETCH(QString, route);
    QFETCH(QString, userAgent);
    QFETCH(bool, busyWhileRunning);
    QFETCH(QString, finalStatus);

    QByteArray body = package;
    // 25165827 bytes, which is six buffers of 4 MiB and 3 bytes more, so the last read is a small
    // remainder rather than a full buffer.
    const qint64 largeSize = 24 * 1024 * 1024 + 3;
    // The expected bytes come from the same generator the server streams from, so both sides agree
    // without sharing a buffer.
    if (route == "/large")
        body = TestHttpServer::patternBytes(0, largeSize);
    server->route("/large", [largeSize](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respondStreamed(socket, largeSize, &TestHttpServer::patternBytes);
    });
    // A chunked answer that trickles until the test has seen the window during the transfer:
    // the network layer notifies progress only now and then, so one burst may bring none.
    bool seenRunning = false;
    QTimer trickle;
    server->route("/dribble", [&](const TestHttpServer::Request &, QTcpSocket *socket) {
        socket->write(TestHttpServer::statusLine(200) +
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
        // Shared, because the handler returns before the first tick and the count must live on in
        // both lambdas that use it.
        auto sent = std::make_shared<qint64>(0);
        // A chunk is its length in hexadecimal, a line break, the data and another line break;
        // 1024 bytes are announced as "400".
        auto sendChunk = [socket, sent](qint64 length) {
            socket->write(QByteArray::number(length, 16) + "\r\n" + package.mid(*sent, length) +
                          "\r\n");
            *sent += length;
        };
        // The socket is the context object, so the connection disappears with it and no tick can
        // write to a deleted socket.
        connect(&trickle, &QTimer::timeout, socket,
                [&seenRunning, &trickle, socket, sent, sendChunk] {
                    // The strict comparison always leaves something for the closing chunk, since a
                    // chunk of length zero would end the body early. If the window is never seen
                    // running, 299 ticks send 306176 bytes and the next one sends the last 1024,
                    // after about six seconds in all.
                    if (!seenRunning && *sent + 1024 < package.size()) {
                        sendChunk(1024);
                        return;
                    }
                    trickle.stop();
                    sendChunk(package.size() - *sent);
                    // The chunk of length zero tells the client that the body is complete, so the
                    // close that follows is not taken for a broken transfer.
                    socket->write("0\r\n\r\n");
                    socket->disconnectFromHost();
                });
        trickle.start(20);
    });

    Downloader downloader;
    downloader.setUserAgentString(userAgent);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    const QString finalPath = startPackage(downloader, server->url(route));
    QVERIFY(downloader.isVisible());
    QLabel *status = part<QLabel>(downloader, "downloadLabel");
    QLabel *time = part<QLabel>(downloader, "timeLabel");
    QProgressBar *bar = part<QProgressBar>(downloader, "progressBar");
    QCOMPARE(time->text(), QString::fromUtf8("剩余时间: 未知"));

    if (route == "/held") {
        // What has arrived is on disk before the transfer ends, not kept in memory.
        QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(finalPath + ".part").size(), package.size() / 2,
                                  PATIENCE_MS);
        // Nothing may be reported while the second half is still held back; releaseHeld then lets
        // the transfer finish.
        QCOMPARE(reports.count(), 0);
        releaseHeld();
    }
    if (busyWhileRunning) {
        // A maximum of 0 is how QProgressBar shows a busy indicator without a percentage.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() == 0 &&
                                     status->text() == QString::fromUtf8("正在下载更新..."),
                                 PATIENCE_MS);
        QCOMPARE(time->text(), QString::fromUtf8("剩余时间: 未知"));
        QCOMPARE(reports.count(), 0);
        // From here on the next tick sends all that is left in one chunk and ends the reply.
        seenRunning = true;
    }

    // wait() needs a report emitted after it was called. That holds because no events are
    // processed between letting the transfer finish and this line.
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(0).toString(), QString("module-url"));
    QCOMPARE(reports.first().at(1).toString(), finalPath);
    QVERIFY(!downloader.isVisible());
    QCOMPARE(partialFiles(folder->path()), QStringList());
    QCOMPARE(QFileInfo(finalPath).size(), body.size());
    QVERIFY(readWholeBytes(finalPath) == body);
    QCOMPARE(status->text(), finalStatus);
    // Holds for the chunked reply as well, so the bar must have left its busy state, where the
    // maximum is 0, by the end.
    QCOMPARE(bar->value(), 100);

    // An undisturbed transfer takes a single request; a needless second try would show here.
    QCOMPARE(server->requests().size(), 1);
    const TestHttpServer::Request request = server->requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    if (userAgent.isEmpty())
        QVERIFY(!request.header("user-agent").contains("Updater"));
    else
        QCOMPARE(request.header("user-agent"), userAgent.toUtf8());
}

// What the test does while a transfer runs. Each value selects a branch of the switch in
// endings(), and the data rows pair it with a route that gives that branch the right conditions.
enum class Ending
{
    RunsOut,            // nothing is done: the transfer ends on its own
    StopConfirmed,      // stop pressed while data flows, answered Yes
    StopDeclined,       // stop pressed and answered No; the transfer then completes
    EndsWhileStopAsked, // the transfer completes while the question is open; then Yes
    SecondStart,        // startDownload again while the first transfer runs
    SecondStartRenamed, // the same, after the server renamed the first transfer's file
};
// Lets the enum travel through the data table, which stores its cells as QVariant.
Q_DECLARE_METATYPE(Ending)

void TestDownloader::endings_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<Ending>("ending");
    // Whether the package must be in the folder afterwards, and so also whether the report carries
    // its path or an empty string.
    QTest::addColumn<bool>("saved");
    // A failure leaves the window open, with its outcome on display; a success or a confirmed stop
    // hides it.
    QTest::addColumn<bool>("shownAfter");

    QTest::newRow("success") << "/package" << Ending::RunsOut << true << false;
    QTest::newRow("HTTP 404") << "/missing" << Ending::RunsOut << false << true;
    QTest::newRow("HTTP 500") << "/error" << Ending::RunsOut << false << true;
    QTest::newRow("HTTP 300 without a target") << "/choices" << Ending::RunsOut << false << true;
    // Every request to this route is cut off after the same 102400 bytes, so the transfer must
    // fail even though it is tried again.
    QTest::newRow("connection dropped mid-body") << "/dropped" << Ending::RunsOut << false << true;
    QTest::newRow("headers, then silence until the time-out")
        << "/silent" << Ending::RunsOut << false << true;
    QTest::newRow("empty address") << "" << Ending::RunsOut << false << true;
    // The limit is 1 MiB and the body 3 MiB, so writing fails after about a third of the data
    // while the server goes on sending.
    QTest::newRow("write fails: file size limit") << "/large" << Ending::RunsOut << false << true;
    QTest::newRow("redirect followed") << "/redirect" << Ending::RunsOut << true << false;
    QTest::newRow("stop confirmed") << "/held" << Ending::StopConfirmed << false << false;
    QTest::newRow("stop declined") << "/held" << Ending::StopDeclined << true << false;
    // Saved although the answer is Yes: a confirmation that comes after the end must not take the
    // finished package away.
    QTest::newRow("transfer ends while stop is asked")
        << "/held" << Ending::EndsWhileStopAsked << true << false;
    QTest::newRow("second startDownload") << "/held" << Ending::SecondStart << true << false;
    QTest::newRow("second startDownload after a server-given name")
        << "/held-named" << Ending::SecondStartRenamed << true << false;
}

// Every transfer started by startDownload is reported exactly once, by whatever ends it first,
// and a failure leaves neither a partial file nor an older package behind.
void TestDownloader::endings()
{
    QFETCH(QString, route);
    QFETCH(Ending, ending);
    QFETCH(bool, saved);
    QFETCH(bool, shownAfter);

    server->route("/error", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 500, "broken\n");
    });
    // A 300 reply without a Location header gives the client nothing to follow, so the link in the
    // body must not be saved as if it were the package.
    server->route("/choices", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respond(socket, 300, "<a href=\"/package\">the package</a>\n");
    });
    server->route("/dropped", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respondTruncated(socket, package, package.size() / 3);
    });
    // Announces 1000 bytes, sends 10 and then leaves the connection open. Only the inactivity
    // time-out can end this transfer; the socket is kept in the list so that cleanup closes it.
    server->route("/silent", [this](const TestHttpServer::Request &, QTcpSocket *socket) {
        socket->write(TestHttpServer::statusLine(200) + "Content-Length: 1000\r\n\r\n" +
                      QByteArray(10, 's'));
        held.append(socket);
    });
    server->route("/large", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::respondStreamed(socket, 3 * 1024 * 1024, &TestHttpServer::patternBytes);
    });
    server->route("/redirect", [](const TestHttpServer::Request &, QTcpSocket *socket) {
        TestHttpServer::redirect(socket, 302, "/package");
    });
    server->route("/held-named", [this](const TestHttpServer::Request &, QTcpSocket *socket) {
        serveHeld(socket, {{"Content-Disposition", "attachment; filename=\"other.zip\""}});
    });

    const QString dir = folder->path();
    QVERIFY(QDir(dir).mkpath("."));

#ifdef Q_OS_WIN
    if (route == "/large")
        QSKIP("Windows has no per-process file size limit that makes a write fail");
#else
    // Held by a pointer so that it can be lifted before the final checks, while an early return
    // from a failed check still restores the old limit.
    std::unique_ptr<FileSizeLimit> limit;
    if (route == "/large")
        limit = std::make_unique<FileSizeLimit>(1024 * 1024);
#endif

    Downloader downloader;
    // Broken-off transfers are tried again; here without pauses, and the silent server is
    // given up on sooner.
    DownloadLimits limits;
    limits.retryPausesMs = {0, 0, 0};
    if (route == "/silent")
        limits.inactivityTimeoutMs = 1000;
    downloader.setLimits(limits);
    // Attached before the start, so that a report sent from within startDownload itself, as an
    // empty address may cause, is counted too.
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    const QUrl url = route.isEmpty() ? QUrl() : server->url(route);
    QString finalPath = startPackage(downloader, url);
    QPushButton *stop = part<QPushButton>(downloader, "stopButton");
    const QString partialPath = finalPath + ".part";

    switch (ending) {
    case Ending::RunsOut:
        break;
    case Ending::StopConfirmed: {
        // Bytes on disk prove that the reply is being received, so the stop meets a running
        // transfer and not one that is still connecting.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partialPath).size() > 0, PATIENCE_MS);
        // Has to exist before the click: the question is asked and answered while click() is still
        // running, as the count checked right after it shows.
        BoxAnswerer answerer({clickMessageButton(QMessageBox::Yes)});
        stop->click();
        QCOMPARE(answerer.count, 1);
        QCOMPARE(reports.count(), 1); // at once, not when the aborted reply ends
        break;
    }
    case Ending::StopDeclined: {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partialPath).size() > 0, PATIENCE_MS);
        BoxAnswerer answerer({clickMessageButton(QMessageBox::No)});
        stop->click();
        QCOMPARE(answerer.count, 1);
        QVERIFY(downloader.isVisible());
        QCOMPARE(reports.count(), 0);
        releaseHeld();
        break;
    }
    case Ending::EndsWhileStopAsked: {
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partialPath).size() > 0, PATIENCE_MS);
        // The step itself lets the transfer finish. It waits for the report while the question is
        // still open, and only then presses Yes.
        BoxAnswerer answerer({[&](QDialog *box) {
            releaseHeld();
            QVERIFY(QTest::qWaitFor([&] { return reports.count() == 1; }, PATIENCE_MS));
            qobject_cast<QMessageBox *>(box)->button(QMessageBox::Yes)->click();
        }});
        stop->click();
        QCOMPARE(answerer.count, 1);
        break;
    }
    case Ending::SecondStart:
    case Ending::SecondStartRenamed: {
        // The partial file keeps the requested name whatever the server calls the package.
        const QString firstPartial = QDir(dir).filePath("pkg.zip.part");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(firstPartial).size() > 0, PATIENCE_MS);
        // The first transfer is never released, so the single report and the saved package can
        // only come from this second start.
        finalPath = startPackage(downloader, server->url("/package"));
        break;
    }
    }

    // Passes at once if the report is already there. Two reports would never match and would fail
    // here after the full wait.
    QTRY_COMPARE_WITH_TIMEOUT(reports.count(), 1, PATIENCE_MS);
    QCOMPARE(reports.first().at(0).toString(), QString("module-url"));
    QCOMPARE(reports.first().at(1).toString(), saved ? finalPath : QString());
    QCOMPARE(downloader.isVisible(), shownAfter);
#ifndef Q_OS_WIN
    limit.reset();
#endif

    QCOMPARE(partialFiles(dir), QStringList());
    if (saved)
        QVERIFY(readWholeBytes(finalPath) == package);
    else
        QVERIFY(!QFile::exists(finalPath));
    // Nothing of the transfer is left but the package: no partial file, no resume record.
    const QStringList left = saved ? QStringList{".tolvar-saved", packageName} : QStringList();
    // Hidden files are included because names that begin with a dot would otherwise be left out.
    // The list is sorted by name, which puts ".tolvar-saved" before "pkg.zip".
    QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), left);

    // Whatever ended the transfer, stop now only hides the window; the abandoned replies'
    // deferred deletion brings no second report either.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    // No answerer is waiting any more, so this click relies on the window asking no question once
    // the transfer is over.
    stop->click();
    QVERIFY(!downloader.isVisible());
    QCOMPARE(reports.count(), 1);
}

// Used in two roles: as what the user enters into a dialog, and as what the fields held when it
// opened. In the second role only the two texts are compared and `accept` has no meaning.
struct Credentials
{
    QString user;
    QString password;
    bool accept;
    // The user leaves the dialog open until the transfer has timed out and been reported.
    bool answerAfterTimeOut = false;
};
Q_DECLARE_METATYPE(Credentials)

void TestDownloader::authentication_data()
{
    QTest::addColumn<QString>("userInfo"); // in the download address
    // What the user types into each credentials dialog, in order; none means no dialog.
    QTest::addColumn<QList<Credentials>>("typed");
    // What each dialog shows when it opens.
    QTest::addColumn<QList<Credentials>>("prefilled");
    QTest::addColumn<bool>("saved");

    const Credentials right{"tolvar", "s3cret", true};
    const Credentials wrong{"tolvar", "guess", true};
    const Credentials empty{"", "", true};

    // With the right values in the address the server is satisfied without any dialog, so both
    // lists are empty.
    QTest::newRow("credentials in the address")
        << "tolvar:s3cret" << QList<Credentials>{} << QList<Credentials>{} << true;
    QTest::newRow("right values typed")
        << "" << QList<Credentials>{right} << QList<Credentials>{empty} << true;
    QTest::newRow("cancelled") << "" << QList<Credentials>{{"x", "y", false}}
                               << QList<Credentials>{empty} << false;
    // The second dialog opens with the rejected values of the first, so the user can correct them
    // instead of starting from nothing.
    QTest::newRow("wrong values, then right ones")
        << "" << QList<Credentials>{wrong, right} << QList<Credentials>{empty, wrong} << true;
    // Values from the address that the server refuses are treated like typed ones: the dialog
    // appears and shows them.
    QTest::newRow("wrong values in the address, corrected")
        << "tolvar:guess" << QList<Credentials>{right} << QList<Credentials>{wrong} << true;
    // The right values come too late. The transfer has already been reported as failed, and
    // accepting the dialog must neither revive it nor bring a second report.
    QTest::newRow("answered after the transfer timed out")
        << "" << QList<Credentials>{{"tolvar", "s3cret", true, true}} << QList<Credentials>{empty}
        << false;
}

void TestDownloader::authentication()
{
    QFETCH(QString, userInfo);
    QFETCH(QList<Credentials>, typed);
    QFETCH(QList<Credentials>, prefilled);
    QFETCH(bool, saved);

    server->routeBehindLogin("/protected", "tolvar:s3cret", package);

    Downloader downloader;
    // A time-out while the dialog is open ends the transfer here rather than trying again.
    DownloadLimits limits;
    limits.retryPausesMs.clear();
    downloader.setLimits(limits);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    QList<Credentials> shown;
    QList<BoxAnswerer::Step> steps;
    for (const Credentials &answer : typed) {
        // The answer is copied because the loop variable is gone when the step runs; `shown` and
        // `reports` are referenced and live until the test ends.
        steps.append([&shown, &reports, answer](QDialog *dialog) {
            if (answer.answerAfterTimeOut)
                QVERIFY(QTest::qWaitFor([&] { return reports.count() == 1; }, PATIENCE_MS));
            QCOMPARE(dialog->windowTitle(), QString("Dialog"));
            auto *user = dialog->findChild<QLineEdit *>("userLE");
            auto *password = dialog->findChild<QLineEdit *>("passwordLE");
            QVERIFY(user && password);
            // Taken before the fields are cleared, since this is what the row's prefilled list is
            // compared with.
            shown.append({user->text(), password->text(), true});
            QCOMPARE(password->echoMode(), QLineEdit::Password);

            // The captions' mnemonics (Alt+U, Alt+P) lead to the fields.
            QCOMPARE(dialog->findChild<QLabel *>("label_2")->buddy(), user);
            QCOMPARE(dialog->findChild<QLabel *>("label_3")->buddy(), password);
            // Typing adds to what a field holds, so a prefilled value has to go first.
            user->clear();
            password->clear();
            QTest::keyClicks(user, answer.user);
            QTest::keyClicks(password, answer.password);
            QCOMPARE(password->text(), answer.password);
            // The displayed text must consist of mask characters only. This check needs a
            // non-empty password in the row, because every string contains the empty one.
            QVERIFY(!password->displayText().contains(answer.password.left(1)));

            auto *buttons = dialog->findChild<QDialogButtonBox *>("buttonBox");
            buttons->button(answer.accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)
                ->click();
        });
    }
    BoxAnswerer answerer(steps);

    QUrl url = server->url("/protected");
    if (!userInfo.isEmpty())
        url.setUserInfo(userInfo);
    const QString finalPath = startPackage(downloader, url);

    // Both conditions are needed: in the time-out row the report comes while the dialog is still
    // open, and its step has yet to finish.
    QTRY_VERIFY_WITH_TIMEOUT(reports.count() == 1 && answerer.done(), PATIENCE_MS);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(1).toString(), saved ? finalPath : QString());
    // Equal counts mean that no dialog appeared beyond those the row expects.
    QCOMPARE(answerer.count, typed.size());
    QCOMPARE(shown.size(), prefilled.size());
    for (int i = 0; i < shown.size(); ++i) {
        QCOMPARE(shown.at(i).user, prefilled.at(i).user);
        QCOMPARE(shown.at(i).password, prefilled.at(i).password);
    }
    QCOMPARE(partialFiles(folder->path()), QStringList());
    if (saved)
        QVERIFY(readWholeBytes(finalPath) == package);
}

// The stop button works between two tries as well: confirmed, the transfer is reported once and
// nothing of it is left.
void TestDownloader::stopDuringThePause()
{
    RangedFile file;
    serveRangedPackage(&file);
    // The first reply breaks off after 1048637 of 2097275 bytes, which puts the transfer into its
    // pause.
    file.cuts = {file.body.size() / 2};
    DownloadLimits slow;
    // A minute is far longer than the short waits below, so the stop falls inside the pause and
    // not into the next try.
    slow.retryPausesMs = {60000};
    Downloader downloader;
    prepareRanged(downloader);
    // Must follow prepareRanged, which sets its own short pauses.
    downloader.setLimits(slow);
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QTRY_COMPARE_WITH_TIMEOUT(file.ranges.size(), 1, PATIENCE_MS);
    QTRY_COMPARE_WITH_TIMEOUT(QFileInfo(folder->filePath(rangedName + ".part")).size(),
                              file.body.size() / 2, PATIENCE_MS);
    // All bytes being on disk does not mean that the break has been noticed; this gives the window
    // time to enter its pause.
    QTest::qWait(200);
    // A break that will be tried again is not an end, so the owner hears nothing of it yet.
    QCOMPARE(reports.count(), 0);

    BoxAnswerer answerer({[](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        box->button(QMessageBox::Yes)->click();
    }});
    downloader.findChild<QPushButton *>("stopButton")->click();
    QCOMPARE(answerer.count, 1);
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first().at(1).toString(), QString());
    QVERIFY(!downloader.isVisible());
    // An empty list with hidden files included covers the partial file and any record kept for
    // resuming.
    QCOMPARE(QDir(folder->path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // Leaves time for a late request or a second report to appear; the counts that follow must not
    // have moved.
    QTest::qWait(200);
    QCOMPARE(file.ranges.size(), 1);
    QCOMPARE(reports.count(), 1);
}

// Each try after a break shows the bytes already on disk from its first moment: the bar never
// goes back, and the label never returns to the text of a fresh start.
void TestDownloader::retriesKeepTheirProgress()
{
    RangedFile file;
    serveRangedPackage(&file);
    const qint64 size = file.body.size();
    // For 2097275 bytes the cuts fall at 838910 and 1468092, so the package takes three requests:
    // one from the start and one from each cut.
    file.cuts = {size * 4 / 10, size * 7 / 10};
    Downloader downloader;
    prepareRanged(downloader);
    auto *bar = downloader.findChild<QProgressBar *>("progressBar");
    auto *label = downloader.findChild<QLabel *>("downloadLabel");
    QVERIFY(bar && label);
    QList<int> values;
    connect(bar, &QProgressBar::valueChanged, bar, [&values](int value) { values.append(value); });
    // What the window shows when each request reaches the server.
    QList<QPair<int, QString>> shownAtRequest;
    // Takes the place of the route set by serveRangedPackage. It notes the window's state before
    // answering, so entry i belongs to the same request as entry i of file.ranges.
    server->route("/packages/fonts.zip",
                  [&](const TestHttpServer::Request &request, QTcpSocket *socket) {
                      shownAtRequest.append({bar->value(), label->text()});
                      serveRanged(&file, request, socket);
                  });
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    downloader.startDownload(server->url("/packages/fonts.zip"));
    QVERIFY(reports.wait(PATIENCE_MS));
    QCOMPARE(reports.first().at(1).toString(), folder->filePath(rangedName));

    // Qt may send a request again by itself when its connection closes under it; what counts
    // is the ranges asked for, in order, and what the window showed at each.
    QByteArrayList asked;
    // Keeps a range only if it differs from the one before it, which folds an immediate repeat
    // into one entry and leaves the order intact.
    for (const QByteArray &range : std::as_const(file.ranges)) {
        if (asked.isEmpty() || asked.last() != range)
            asked.append(range);
    }
    // The first request has no range and is recorded as an empty value; the others read
    // "bytes=838910-" and "bytes=1468092-".
    const QByteArrayList expected = {QByteArray(),
                                     "bytes=" + QByteArray::number(size * 4 / 10) + "-",
                                     "bytes=" + QByteArray::number(size * 7 / 10) + "-"};
    QCOMPARE(asked, expected);
    for (qsizetype i = 1; i < file.ranges.size(); ++i) {
        if (file.ranges.at(i) == file.ranges.at(i - 1))
            continue; // the network layer's repeat, sent whenever it likes
        // Cuts the offset out of the header: "bytes=838910-" without its first six characters and
        // its last one is 838910, the number of bytes already on disk.
        const qint64 had = file.ranges.at(i).mid(6).chopped(1).toLongLong();
        // The expected values come from DownloadTexts, so its rounding applies: 1468092 of 2097275
        // bytes is just short of 70 percent.
        QCOMPARE(shownAtRequest.at(i).first, DownloadTexts::progressPercent(had, size));
        QCOMPARE(shownAtRequest.at(i).second, DownloadTexts::sizesStatusText(had, size));
    }
    // Equal neighbours are allowed; only a step back fails, and the message then gives its index.
    for (qsizetype i = 1; i < values.size(); ++i)
        QVERIFY2(values.at(i) >= values.at(i - 1), qPrintable(QString::number(i)));
}

void TestDownloader::completion_data()
{
    QTest::addColumn<bool>("mandatory");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("heading");

    const QString optional("In order to install the update, you may need to quit the "
                           "application.");
    // The mandatory text is the optional one with a sentence added, so a change to the common part
    // has to be made only once.
    const QString compulsory = optional + " This is a mandatory update, exiting now will close "
                                          "the application.";
    QTest::newRow("OK opens the package") << false << true << optional;
    QTest::newRow("OK, mandatory update") << true << true << compulsory;
    QTest::newRow("Cancel leaves the Open button") << false << false << optional;
}

// With custom install procedures off, the window offers to open the package it saved.
void TestDownloader::completion()
{
    QFETCH(bool, mandatory);
    QFETCH(bool, accept);
    QFETCH(QString, heading);

    OpenedFiles opened;
    // Catches every request to open a file address, so no real program starts during the test and
    // the requested address can be checked.
    QDesktopServices::setUrlHandler("file", &opened, "open");
    // Declared after `opened` and so run before it is destroyed, on a failed check too; the
    // handler never points to a dead object.
    auto unsetHandler = qScopeGuard([] { QDesktopServices::unsetUrlHandler("file"); });

    Downloader downloader;
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    QStringList promptTexts;
    QList<BoxAnswerer::Step> steps{[&](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        // The report has gone out before the question is asked, and the window still shows.
        QCOMPARE(reports.count(), 1);
        QVERIFY(downloader.isVisible());
        QCOMPARE(part<QPushButton>(downloader, "stopButton")->text(), QString("Close"));
        QCOMPARE(part<QLabel>(downloader, "downloadLabel")->text(), QString("Download complete!"));
        QCOMPARE(part<QLabel>(downloader, "timeLabel")->text(),
                 QString("The installer opens separately..."));
        QCOMPARE(box->icon(), QMessageBox::Question);
        QCOMPARE(box->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::Ok));
        // Recorded here and compared after the dialog has closed.
        promptTexts << box->text() << box->informativeText();
        box->button(accept ? QMessageBox::Ok : QMessageBox::Cancel)->click();
    }};
    if (!accept) // the Open button asks again; this time the answer is OK
        steps.append(clickMessageButton(QMessageBox::Ok));
    BoxAnswerer answerer(steps);

    const QString finalPath = startPackage(downloader, server->url("/package"));
    // Follows startPackage because that turns the custom procedures on. No event has been
    // processed yet, so the transfer cannot have completed under the old setting.
    downloader.setUseCustomInstallProcedures(false);
    downloader.setMandatoryUpdate(mandatory);

    QVERIFY(reports.wait(PATIENCE_MS));
    // The report goes out before the prompt, so the window is still visible when wait() returns
    // and hides only after the answer.
    QTRY_VERIFY_WITH_TIMEOUT(!downloader.isVisible(), PATIENCE_MS);
    QCOMPARE(reports.first().at(1).toString(), finalPath);
    QCOMPARE(promptTexts, QStringList({"<h3>" + heading + "</h3>",
                                       "Click \"OK\" to begin installing the update"}));
    QPushButton *open = part<QPushButton>(downloader, "openButton");

    if (accept) {
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(finalPath)});
        // Checked on the button itself, as the window around it is hidden by now.
        QVERIFY(open->isHidden());
    } else {
        QCOMPARE(opened.urls, QList<QUrl>{});
        QVERIFY(open->isEnabled());
        QVERIFY(!open->isHidden());
        QCOMPARE(part<QLabel>(downloader, "timeLabel")->text(),
                 QString("Click the \"Open\" button to apply the update"));
        // The prompt is asked again and accepted within this click, so the answerer's count is
        // already 2 on the next line.
        open->click();
        QCOMPARE(answerer.count, 2);
        QCOMPARE(opened.urls, QList<QUrl>{QUrl::fromLocalFile(finalPath)});
    }
    QVERIFY(readWholeBytes(finalPath) == package);
    // Opening the package later through the button is no new transfer and must not be reported
    // again.
    QCOMPARE(reports.count(), 1);
}

// Only possible when the owner never named the package: the window cannot say what to open.
void TestDownloader::completionWithoutFileName()
{
    OpenedFiles opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    auto unsetHandler = qScopeGuard([] { QDesktopServices::unsetUrlHandler("file"); });

    Downloader downloader;
    downloader.setDownloadDir(folder->path());
    QString criticalTitle;
    QString criticalText;
    // Two dialogs in a row: the usual prompt is accepted first, and only then does the window find
    // that it has no file name and show the error.
    BoxAnswerer answerer({clickMessageButton(QMessageBox::Ok), [&](QDialog *dialog) {
                              auto *box = qobject_cast<QMessageBox *>(dialog);
                              QVERIFY(box);
                              criticalTitle = box->windowTitle();
                              criticalText = box->text();
                              QCOMPARE(box->icon(), QMessageBox::Critical);
                              QCOMPARE(box->standardButtons(), QMessageBox::Close);
                              // With the window as its parent the error box belongs to it and
                              // appears above it.
                              QCOMPARE(box->parentWidget(), &downloader);
                              box->button(QMessageBox::Close)->click();
                          }});
    // The Open button's slot, as after a declined prompt.
    QVERIFY(QMetaObject::invokeMethod(&downloader, "installUpdate"));
    // Both dialogs were answered before the slot returned.
    QCOMPARE(answerer.count, 2);
    QCOMPARE(criticalTitle, QString("Error"));
    QCOMPARE(criticalText, QString("Cannot find downloaded update!"));
    QCOMPARE(opened.urls, QList<QUrl>{});
}

// Ways to leave the window. The first three go through the stop button, the last two through the
// prompt after a completed transfer.
enum class QuitCase
{
    StopConfirmed,
    StopDeclined,
    StopAfterFailure,
    CompletionDeclined,
    CompletionAccepted,
};
Q_DECLARE_METATYPE(QuitCase)

void TestDownloader::mandatoryQuit_data()
{
    QTest::addColumn<QuitCase>("quitCase");
    QTest::addColumn<bool>("mandatory");
    // Whether the application is asked to quit. This takes a mandatory update that the user turned
    // away from or that failed; continuing or accepting never quits.
    QTest::addColumn<bool>("quits");

    QTest::newRow("stop confirmed, mandatory") << QuitCase::StopConfirmed << true << true;
    QTest::newRow("stop confirmed, optional") << QuitCase::StopConfirmed << false << false;
    QTest::newRow("stop declined, mandatory") << QuitCase::StopDeclined << true << false;
    QTest::newRow("stop after a failure, mandatory") << QuitCase::StopAfterFailure << true << true;
    QTest::newRow("stop after a failure, optional") << QuitCase::StopAfterFailure << false << false;
    QTest::newRow("completion declined, mandatory") << QuitCase::CompletionDeclined << true << true;
    QTest::newRow("completion declined, optional")
        << QuitCase::CompletionDeclined << false << false;
    // Accepting hands the package to the desktop and leaves the application running even though
    // the update is mandatory.
    QTest::newRow("completion accepted, mandatory")
        << QuitCase::CompletionAccepted << true << false;
}

// A quit request ends the application's own event loop, so the test runs that loop and
// watches whether the window's answer ends it.
void TestDownloader::mandatoryQuit()
{
    QFETCH(QuitCase, quitCase);
    QFETCH(bool, mandatory);
    QFETCH(bool, quits);

    OpenedFiles opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    auto unsetHandler = qScopeGuard([] { QDesktopServices::unsetUrlHandler("file"); });

    // Decides three things below: whether the window handles the package itself, what the loop
    // waits for, and which path the report must carry.
    const bool completes =
        quitCase == QuitCase::CompletionDeclined || quitCase == QuitCase::CompletionAccepted;
    Downloader downloader;
    QSignalSpy reports(&downloader, &Downloader::downloadFinished);
    const QString route = quitCase == QuitCase::StopConfirmed || quitCase == QuitCase::StopDeclined
                              ? "/held"
                          : quitCase == QuitCase::StopAfterFailure ? "/missing"
                                                                   : "/package";
    const QString finalPath = startPackage(downloader, server->url(route));
    // Overrides what startPackage has just set, before any reply can have been handled.
    downloader.setMandatoryUpdate(mandatory);
    downloader.setUseCustomInstallProcedures(!completes);
    QPushButton *stop = part<QPushButton>(downloader, "stopButton");

    std::unique_ptr<BoxAnswerer> answerer;
    switch (quitCase) {
    case QuitCase::StopConfirmed:
    case QuitCase::StopDeclined:
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(finalPath + ".part").size() > 0, PATIENCE_MS);
        answerer = std::make_unique<BoxAnswerer>(QList<BoxAnswerer::Step>{clickMessageButton(
            quitCase == QuitCase::StopConfirmed ? QMessageBox::Yes : QMessageBox::No)});
        break;
    case QuitCase::StopAfterFailure:
        // The failure has to be reported first, so that the stop button meets a transfer that has
        // already ended.
        QVERIFY(reports.wait(PATIENCE_MS));
        break;
    case QuitCase::CompletionDeclined:
    case QuitCase::CompletionAccepted:
        // Set up before the loop starts, because the prompt appears as soon as the transfer
        // completes inside it.
        answerer = std::make_unique<BoxAnswerer>(QList<BoxAnswerer::Step>{clickMessageButton(
            quitCase == QuitCase::CompletionAccepted ? QMessageBox::Ok : QMessageBox::Cancel)});
        break;
    }

    QuitWatcher quit;
    // Exit codes that tell who ended the loop: 7 is the test itself and 99 the watchdog, while an
    // ordinary quit gives 0.
    const int notQuit = 7;
    const int stuck = 99;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(stuck); });
    // Ends the loop if nothing else does, for example when the wait inside it fails and returns
    // without an exit.
    watchdog.start(PATIENCE_MS);

    // Queued so that it runs once exec() has started; an exit requested before that would not end
    // the loop.
    QTimer::singleShot(0, this, [&] {
        if (completes) {
            // The prompt comes when the transfer completes, inside this loop.
            if (!QTest::qWaitFor([&] { return reports.count() == 1 && answerer->done(); },
                                 PATIENCE_MS))
                return;
        } else {
            stop->click();
        }
        // A quit request has ended the loop already; otherwise the test ends it.
        if (!quit.requested)
            QCoreApplication::exit(notQuit);
    });
    const int result = QApplication::exec();
    watchdog.stop();

    QVERIFY(result != stuck);
    QCOMPARE(quit.requested, quits);
    // Compares two truth values: the test must have ended the loop exactly in those rows where no
    // quit is expected.
    QCOMPARE(result == notQuit, !quits);
    // After a declined stop the held reply is never released, so that transfer is still running
    // and has reported nothing.
    QCOMPARE(reports.count(), quitCase == QuitCase::StopDeclined ? 0 : 1);
    if (reports.count() == 1)
        QCOMPARE(reports.first().at(1).toString(), completes ? finalPath : QString());
    QCOMPARE(opened.urls.size(), quitCase == QuitCase::CompletionAccepted ? 1 : 0);
}

// Creates the QApplication and runs the slots. The moc include after it is needed because
// OpenedFiles and TestDownloader declare Q_OBJECT in a source file rather than in a header.
QTEST_MAIN(TestDownloader)
#include "tst_downloader.moc"
