// Fetches one package through the download window and exits on its report; with --idle it
// only builds and shows the window, which gives the baseline for the transfer's memory; with
// --engine it fetches through the transfer alone, without a window, which tells the window's
// share of the cost.
//
//   bench_download [--engine] <url> <download folder> [<public key> <module key> <version>
//                  <signature>]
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
    QStringList args = app.arguments();
    const bool engineOnly = args.value(1) == QLatin1String("--engine");
    if (engineOnly)
        args.removeAt(1);
    QTextStream out(stdout);
    if (args.size() != 3 && args.size() != 7) {
        out << "usage: bench_download [--engine] <url>|--idle <download folder> "
               "[<public key> <module key> <version> <signature>]\n";
        return 2;
    }
    const auto report = [&](const QString &filepath) {
        out << "saved " << QFileInfo(filepath).size() << " bytes to " << filepath << '\n';
        out.flush();
        app.exit(filepath.isEmpty() ? 1 : 0);
    };
    PackageExpectation expectation;
    if (args.size() == 7)
        expectation = {args.at(3).toLatin1(), args.at(4), args.at(5), args.at(6)};

    if (engineOnly) {
        PackageTransfer transfer;
        transfer.setDownloadFolder(args.at(2));
        QObject::connect(&transfer, &PackageTransfer::finished, &app,
                         [&](const TransferResult &result) { report(result.filePath); });
        TransferRequest request;
        request.url = QUrl(args.at(1));
        request.fileName = request.url.fileName();
        request.expectation = expectation;
        transfer.start(request);
        return app.exec();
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
                     [&](const QString &, const QString &filepath) { report(filepath); });
    const QUrl url(args.at(1));
    downloader.setUrlId(url.toString());
    downloader.setFileName(url.fileName());
    downloader.setPackageExpectation(expectation);
    downloader.startDownload(url);
    return app.exec();
}
