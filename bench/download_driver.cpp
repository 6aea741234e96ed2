// Downloads one package through the real download window and exits on its report, so that
// wall time and peak memory of a transfer can be measured from outside, e.g.
//     /usr/bin/time -v download-driver http://127.0.0.1:8080/package /tmp/downloads
// Prints the saved path (empty on failure) and the transfer's wall time; exits 0 on success.
// Four more arguments (public key, module key, version, signature, as in the appcast) make the
// window check the package's signature, to measure what the check costs.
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
    if (arguments.size() != 3 && arguments.size() != 7) {
        QTextStream(stderr) << "usage: download-driver <url> <download folder> [<public key> "
                               "<module key> <version> <signature>]\n";
        return 2;
    }

    Downloader downloader;
    downloader.setUseCustomInstallProcedures(true);
    downloader.setDownloadDir(arguments.at(2));
    downloader.setUrlId(arguments.at(1));
    const QUrl url = QUrl::fromUserInput(arguments.at(1));
    downloader.setFileName(url.fileName());
    if (arguments.size() == 7) {
        downloader.setPackageExpectation(
            {arguments.at(3).toLatin1(), arguments.at(4), arguments.at(5), arguments.at(6)});
    }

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
