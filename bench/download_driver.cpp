// Fetches one package through the download window and exits on its report; with --idle it
// only builds and shows the window, which gives the baseline for the transfer's memory.
//
//   bench_download <url> <download folder> [<public key> <module key> <version> <signature>]
//   bench_download --idle <download folder>
//
// The four optional arguments, as a loader with a package key and the appcast give them, make
// the window check the package's signature, to measure what the check costs.
//
// Exit code 0 when the report names a file, 1 when it is empty, 2 on a usage error.

#include "downloader.h"

#include <QApplication>
#include <QFileInfo>
#include <QTextStream>
#include <QTimer>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.size() != 3 && args.size() != 7) {
        out << "usage: bench_download <url>|--idle <download folder> "
               "[<public key> <module key> <version> <signature>]\n";
        return 2;
    }

    Downloader downloader;
    downloader.setDownloadDir(args.at(2));
    // Report and hide instead of asking to open the package: nobody is there to answer.
    downloader.setUseCustomInstallProcedures(true);

    if (args.at(1) == QLatin1String("--idle")) {
        downloader.show();
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        return app.exec();
    }

    QObject::connect(&downloader, &Downloader::downloadFinished, &app,
                     [&](const QString &, const QString &filepath) {
                         out << "saved " << QFileInfo(filepath).size() << " bytes to " << filepath
                             << '\n';
                         out.flush();
                         app.exit(filepath.isEmpty() ? 1 : 0);
                     });
    const QUrl url(args.at(1));
    downloader.setUrlId(url.toString());
    downloader.setFileName(url.fileName());
    if (args.size() == 7)
        downloader.setPackageExpectation(
            {args.at(3).toLatin1(), args.at(4), args.at(5), args.at(6)});
    downloader.startDownload(url);
    return app.exec();
}
