// Downloads one package through the real download window and exits on its report, so that
// wall time and peak memory of a transfer can be measured from outside, e.g.
//     /usr/bin/time -v download-driver http://127.0.0.1:8080/package /tmp/downloads
// Prints the saved path (empty on failure) and the transfer's wall time; exits 0 on success.
#include "Downloader.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTextStream>
#include <QUrl>

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        QTextStream(stderr) << "usage: download-driver <url> <download folder>\n";
        return 2;
    }

    Downloader downloader;
    downloader.setUseCustomInstallProcedures(true);
    downloader.setDownloadDir(arguments.at(2));
    downloader.setUrlId(arguments.at(1));
    const QUrl url = QUrl::fromUserInput(arguments.at(1));
    downloader.setFileName(url.fileName());

    QElapsedTimer clock;
    int result = 1;
    QObject::connect(&downloader, &Downloader::downloadFinished,
                     [&](const QString &, const QString &path) {
                         const qint64 elapsed = clock.elapsed();
                         QTextStream out(stdout);
                         out << "path: " << path << "\n"
                             << "bytes: " << (path.isEmpty() ? 0 : QFileInfo(path).size()) << "\n"
                             << "transfer ms: " << elapsed << "\n";
                         result = path.isEmpty() ? 1 : 0;
                         QCoreApplication::exit(result);
                     });
    clock.start();
    downloader.startDownload(url);
    return app.exec();
}
