// Draws every window of the loader to PNG files so that a person can look at them without
// running the whole thing:
//   render_windows <output folder> <launcher icon.png>
// It drives the real classes against an update service on 127.0.0.1 that lives in this
// process: a launcher window whose previous starts failed (the start-failure question), an
// update checker offered a newer module (the update prompt) and one that is current (the
// no-update notice), a download that streams slowly (the download window mid-transfer) and one
// behind HTTP authentication (the credentials dialog). Each dialog is drawn and then answered
// the way a person would, so that the code under it runs on to its end. Qt's own texts (the
// standard buttons) and the loader's texts written in English are in the system's language, as
// the loader installs them; under LANG=zh_CN.UTF-8 they read in Chinese. Beside each picture,
// NAME.txt lists the texts the window shows, one per line, for a check that needs no eyes, and
// NAME.missing-glyphs.txt those with characters no font here can draw (empty when none). The
// program keeps a temporary home folder of its own and sends nothing anywhere but its own servers
// on 127.0.0.1.
#include "authenticatedialog.h"
#include "boxanswerer.h"
#include "downloader.h"
#include "mainwindow.h"
#include "qttranslations.h"
#include "testhome.h"
#include "testhttpserver.h"
#include "updater.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGlyphRun>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QSaveFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

const char USER_NAME[] = "vendor";
const char PASSWORD[] = "s3cret-pass";
const qint64 SLOW_PACKAGE_SIZE = 384 * 1024;
const qint64 SLOW_PIECE = 8 * 1024;
const int SLOW_INTERVAL_MS = 40;
// Long enough for a loaded machine, short enough that a window that never comes is reported.
const int STEP_TIMEOUT_MS = 60000;

QTextStream &err()
{
    static QTextStream stream(stderr);
    return stream;
}

// Processes events until `done` holds or the step's time is up.
bool waitUntil(const std::function<bool()> &done)
{
    const QDeadlineTimer deadline(STEP_TIMEOUT_MS);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Calls `visit` with each text the visible labels, buttons and progress bar of `window` show,
// rich text as the words it shows, and the widget that draws it.
void forEachShownText(QWidget *window,
                      const std::function<void(const QString &, const QWidget *)> &visit)
{
    const QList<QWidget *> widgets = window->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (!widget->isVisibleTo(window))
            continue;
        QString text;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            QTextDocument document;
            document.setHtml(label->text());
            text = Qt::mightBeRichText(label->text()) ? document.toPlainText() : label->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
        } else if (auto *bar = qobject_cast<QProgressBar *>(widget); bar && bar->isTextVisible()) {
            text = bar->text();
        }
        if (!text.isEmpty())
            visit(text, widget);
    }
}

// The texts `window` shows: its title and those of its widgets.
QStringList shownTexts(QWidget *window)
{
    QStringList texts{window->windowTitle()};
    forEachShownText(window, [&texts](const QString &text, const QWidget *) { texts << text; });
    texts.removeAll(QString());
    return texts;
}

// The characters of `text` for which neither `font` nor any font Qt falls back to has a glyph:
// they are drawn as empty boxes (a Chinese text on a system without a Chinese font, say).
QString charactersWithoutGlyph(const QString &text, const QFont &font)
{
    QString missing;
    const QList<uint> characters = text.toUcs4();
    for (const uint character : characters) {
        if (QChar::isSpace(character) || QChar::category(character) == QChar::Other_Control)
            continue;
        const QString one = QString::fromUcs4(reinterpret_cast<const char32_t *>(&character), 1);
        QTextLayout layout(one, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        bool drawn = false;
        const QList<QGlyphRun> runs = layout.glyphRuns();
        for (const QGlyphRun &run : runs) {
            const QList<quint32> glyphs = run.glyphIndexes();
            drawn = drawn || std::any_of(glyphs.cbegin(), glyphs.cend(),
                                         [](quint32 glyph) { return glyph != 0; });
        }
        if (!drawn && !missing.contains(one))
            missing += one;
    }
    return missing;
}

// One line for each text of `window` with characters it cannot draw: the text, a tab, those
// characters. Empty when every character has its glyph.
QStringList textsWithoutGlyphs(QWidget *window)
{
    QStringList lines;
    forEachShownText(window, [&lines](const QString &text, const QWidget *widget) {
        const QString missing = charactersWithoutGlyph(text, widget->font());
        if (!missing.isEmpty())
            lines << text + QLatin1Char('\t') + missing;
    });
    return lines;
}

bool saveText(const QString &path, const QStringList &lines)
{
    QSaveFile file(path);
    QByteArray bytes;
    for (const QString &line : lines)
        bytes += line.toUtf8() + '\n';
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        err() << "cannot write " << path << Qt::endl;
        return false;
    }
    return true;
}

bool save(QWidget *window, const QString &path)
{
    QCoreApplication::processEvents();
    if (!window->grab().save(path, "PNG")) {
        err() << "cannot write " << path << Qt::endl;
        return false;
    }
    const QString stem = path.chopped(QStringLiteral(".png").size());
    if (!saveText(stem + QStringLiteral(".txt"), shownTexts(window)) ||
        !saveText(stem + QStringLiteral(".missing-glyphs.txt"), textsWithoutGlyphs(window)))
        return false;
    err() << "drew " << path << Qt::endl;
    return true;
}

// Draws the dialog it is given to `path` (`drawn` tells whether that worked), then answers it.
// The dialog runs its own event loop inside the code under test, so the answerer's timer fires
// from within that loop. `prepare`, when given, runs before the drawing (to type into a
// dialog, for instance).
BoxAnswerer::Step drawThen(const QString &path, bool *drawn, BoxAnswerer::Step answer,
                           BoxAnswerer::Step prepare = {})
{
    return [=](QDialog *dialog) {
        if (prepare)
            prepare(dialog);
        *drawn = save(dialog, path);
        answer(dialog);
    };
}

QByteArray appcast(const QString &version, const QUrl &download, const QString &changelog)
{
    QString json =
        QStringLiteral(R"({"updates": {"windows": {"latest-version": "%1", "download-url": "%2")")
            .arg(version, download.toString());
    if (!changelog.isEmpty())
        json += QStringLiteral(R"(, "changelog": "%1")").arg(changelog);
    json += QStringLiteral("}}}");
    return json.toUtf8();
}

// Sends the package in small pieces at a steady pace so that the download window is seen
// mid-transfer, with progress and a time estimate.
void streamSlowly(QTcpSocket *socket)
{
    socket->write(TestHttpServer::statusLine(200));
    socket->write("Content-Type: application/zip\r\n"
                  "Content-Disposition: attachment; filename=\"fonts-1.1.0.zip\"\r\n"
                  "Connection: close\r\nContent-Length: " +
                  QByteArray::number(SLOW_PACKAGE_SIZE) + "\r\n\r\n");
    auto *pace = new QTimer(socket);
    auto sent = std::make_shared<qint64>(0);
    QObject::connect(pace, &QTimer::timeout, socket, [socket, pace, sent] {
        const qint64 length = qMin(SLOW_PIECE, SLOW_PACKAGE_SIZE - *sent);
        socket->write(TestHttpServer::patternBytes(*sent, length));
        *sent += length;
        if (*sent >= SLOW_PACKAGE_SIZE) {
            pace->stop();
            socket->disconnectFromHost();
        }
    });
    pace->start(SLOW_INTERVAL_MS);
}

} // namespace

int main(int argc, char *argv[])
{
    // Every request goes straight to the servers in this process, never through a proxy the
    // environment names.
    for (const char *proxy :
         {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        qunsetenv(proxy);
    QApplication app(argc, argv);
    installQtTranslations(app);
    installLoaderTranslations(app);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        err() << "usage: render_windows <output folder> <launcher icon.png>" << Qt::endl;
        return 2;
    }
    const QDir output(args.at(1));
    if (!QDir().mkpath(output.path())) {
        err() << "cannot create " << output.path() << Qt::endl;
        return 1;
    }
    auto outputFile = [&output](const char *name) {
        return output.filePath(QString::fromLatin1(name));
    };

    // A home of its own: the launcher keeps its user folder in the documents folder, the
    // downloads land in Downloads. On Windows the user's documents folder points there while
    // this runs, so nothing touches the user's own modules.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    const TestHome ownHome(home.path());
    if (!ownHome.failure().isEmpty()) {
        err() << ownHome.failure() << Qt::endl;
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    const QString userModules = home.filePath(QStringLiteral("Documents/Tolvar/assets"));
    const QString downloads = home.filePath(QStringLiteral("Downloads"));
    QDir().mkpath(userModules + QStringLiteral("/winx64"));
    QDir().mkpath(downloads);
    QFile::copy(args.at(2), userModules + QStringLiteral("/winx64/ic_launcher.png"));
    // Three failed starts in a row: this start asks whether to go on.
    {
        QFile marker(userModules + QStringLiteral("/run.locked"));
        if (!marker.open(QIODevice::WriteOnly) || marker.write("third") != 5)
            return 1;
    }

    // The launcher asks a service of its own on a free port; its questions are left
    // unanswered so that the window stays on its checking status while it is drawn.
    TestHttpServer launcherService;
    if (!launcherService.listen()) {
        err() << "cannot listen on a loopback port" << Qt::endl;
        return 1;
    }
    qputenv(TOLVAR_PICTURES_SERVICE_VARIABLE, launcherService.url(QString()).toString().toUtf8());
    launcherService.route(QStringLiteral("/softver/index.php"),
                          [](const TestHttpServer::Request &, QTcpSocket *) {});

    TestHttpServer service;
    if (!service.listen())
        return 1;
    const QUrl package = service.url(QStringLiteral("/packages/fonts-1.1.0.zip"));
    service.route(QStringLiteral("/prompt"), [&](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respond(
            s, 200,
            appcast(QStringLiteral("1.1.0"), package,
                    QStringLiteral("<ul><li>新增宋体、黑体两种字形</li>"
                                   "<li>Smaller package: fonts load faster</li></ul>")));
    });
    service.route(QStringLiteral("/notice"), [&](const TestHttpServer::Request &, QTcpSocket *s) {
        TestHttpServer::respond(s, 200, appcast(QStringLiteral("1.1.0"), package, QString()));
    });
    service.route(QStringLiteral("/packages/fonts-1.1.0.zip"),
                  [](const TestHttpServer::Request &, QTcpSocket *s) { streamSlowly(s); });
    const QByteArray credentials =
        "Basic " + (QByteArray(USER_NAME) + ':' + QByteArray(PASSWORD)).toBase64();
    service.route(QStringLiteral("/private/sound-1.1.0.zip"),
                  [credentials](const TestHttpServer::Request &request, QTcpSocket *s) {
                      if (request.header("Authorization") == credentials) {
                          TestHttpServer::respond(s, 200, TestHttpServer::patternBytes(0, 4096));
                          return;
                      }
                      TestHttpServer::respond(
                          s, 401, "sign in first",
                          {{"WWW-Authenticate", "Basic realm=\"Tolvar vendor packages\""}});
                  });

    {
        Updater checker;
        checker.setUrl(service.url(QStringLiteral("/prompt")).toString());
        checker.setModuleName(QStringLiteral("字体库"));
        checker.setModuleVersion(QStringLiteral("1.0.0"));
        bool reported = false;
        QObject::connect(&checker, &Updater::downloadFinished, [&] { reported = true; });
        bool drawn = false;
        BoxAnswerer prompt({drawThen(outputFile("update-prompt.png"), &drawn,
                                     BoxAnswerer::click(QMessageBox::No))},
                           BoxAnswerer::AfterSteps::Stop, BoxAnswerer::isMessageBox);
        checker.checkForUpdates();
        if (!waitUntil([&] { return reported; }) || !drawn) {
            err() << "the update prompt did not appear" << Qt::endl;
            return 1;
        }
    }

    {
        Updater checker;
        checker.setUrl(service.url(QStringLiteral("/notice")).toString());
        checker.setModuleName(QStringLiteral("字体库"));
        checker.setModuleVersion(QStringLiteral("1.1.0"));
        checker.setNotifyOnFinish(true);
        bool reported = false;
        QObject::connect(&checker, &Updater::downloadFinished, [&] { reported = true; });
        bool drawn = false;
        BoxAnswerer notice({drawThen(outputFile("no-update-notice.png"), &drawn,
                                     BoxAnswerer::click(QMessageBox::Close))},
                           BoxAnswerer::AfterSteps::Stop, BoxAnswerer::isMessageBox);
        checker.checkForUpdates();
        if (!waitUntil([&] { return reported; }) || !drawn) {
            err() << "the no-update notice did not appear" << Qt::endl;
            return 1;
        }
    }

    {
        Downloader downloader;
        downloader.setDownloadDir(downloads);
        downloader.setUseCustomInstallProcedures(true);
        downloader.setUrlId(QStringLiteral("fonts"));
        downloader.setFileName(QStringLiteral("fonts-1.1.0.zip"));
        QString savedPath;
        bool reported = false;
        QObject::connect(&downloader, &Downloader::downloadFinished,
                         [&](const QString &, const QString &path) {
                             reported = true;
                             savedPath = path;
                         });
        downloader.startDownload(package);
        const auto *bar = downloader.findChild<QProgressBar *>(QStringLiteral("progressBar"));
        // Drawn once a good part has arrived, so the size and time texts have settled.
        if (!bar || !waitUntil([&] { return reported || bar->value() >= 40; }) || reported ||
            !save(&downloader, outputFile("download-window.png"))) {
            err() << "the download window was not seen mid-transfer" << Qt::endl;
            return 1;
        }
        if (!waitUntil([&] { return reported; }) || savedPath.isEmpty()) {
            err() << "the slow download did not finish" << Qt::endl;
            return 1;
        }
    }

    {
        Downloader downloader;
        downloader.setDownloadDir(downloads);
        downloader.setUseCustomInstallProcedures(true);
        downloader.setUrlId(QStringLiteral("sound"));
        downloader.setFileName(QStringLiteral("sound-1.1.0.zip"));
        QString savedPath;
        bool reported = false;
        QObject::connect(&downloader, &Downloader::downloadFinished,
                         [&](const QString &, const QString &path) {
                             reported = true;
                             savedPath = path;
                         });
        bool drawn = false;
        BoxAnswerer signIn({drawThen(
                               outputFile("credentials-dialog.png"), &drawn,
                               [](QDialog *dialog) { dialog->accept(); },
                               // Filled in before it is drawn, as a person would have typed them.
                               [](QDialog *w) {
                                   auto *dialog = static_cast<AuthenticateDialog *>(w);
                                   dialog->setUserName(QString::fromUtf8(USER_NAME));
                                   dialog->setPassword(QString::fromUtf8(PASSWORD));
                               })},
                           BoxAnswerer::AfterSteps::Stop, [](QDialog *dialog) {
                               return qobject_cast<AuthenticateDialog *>(dialog) != nullptr;
                           });
        downloader.startDownload(service.url(QStringLiteral("/private/sound-1.1.0.zip")));
        if (!waitUntil([&] { return reported; }) || !drawn || savedPath.isEmpty()) {
            err() << "the credentials dialog did not lead to the download" << Qt::endl;
            return 1;
        }
    }
    // Last, because the launcher's pipeline goes on behind it: the start-failure question
    // comes from inside the launcher window's constructor, and the window is drawn while its
    // first question to the service is still unanswered.
    bool questionDrawn = false;
    BoxAnswerer startFailure({drawThen(outputFile("start-failure-question.png"), &questionDrawn,
                                       BoxAnswerer::click(QMessageBox::No))},
                             BoxAnswerer::AfterSteps::Stop, BoxAnswerer::isMessageBox);
    MainWindow launcher;
    if (!questionDrawn) {
        err() << "the start-failure question did not appear" << Qt::endl;
        return 1;
    }
    launcher.show();
    if (!waitUntil([&] {
            return launcherService.requestCount(QStringLiteral("/softver/index.php")) > 0;
        }) ||
        !save(&launcher, outputFile("launcher-window.png")))
        return 1;

    return 0;
}
