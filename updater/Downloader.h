#pragma once

#include "PackageVerifier.h"

#include <QDir>
#include <QFile>
#include <QString>
#include <QUrl>
#include <QWidget>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkReply;

namespace Ui {
class Downloader;
}

// The download window of one update checker: fetches a package into the download folder
// through a partial file and reports every transfer it starts exactly once.
class Downloader : public QWidget
{
    Q_OBJECT

public:
    explicit Downloader(QWidget *parent = nullptr);
    ~Downloader() override;

    bool useCustomInstallProcedures() const;
    QString downloadDir() const;
    void setDownloadDir(const QString &downloadDir);

    // What the next transfers must be signed for; the owner sets it before each startDownload.
    // With an empty public key every package is taken as it comes.
    void setPackageExpectation(const PackageExpectation &expectation);
    // Whether the last transfer ended because the user stopped it, rather than by failing or
    // succeeding: the owner does not go on to fetch something else after a stop.
    bool stoppedByUser() const { return userStopped; }

signals:
    void downloadFinished(const QString &url, const QString &filepath);

public slots:
    void setUrlId(const QString &url);
    void startDownload(const QUrl &url);
    void setFileName(const QString &file);
    void setUserAgentString(const QString &agent);
    void setUseCustomInstallProcedures(bool custom);
    void setMandatoryUpdate(bool mandatory_update);

private slots:
    void finished();
    void metaDataChanged();
    void cancelDownload();
    void saveFile(qint64 received, qint64 total);
    void updateProgress(qint64 received, qint64 total);
    void calculateSizes(qint64 received, qint64 total);
    void calculateTimeRemaining(qint64 received, qint64 total);
    void installUpdate();
    void openDownload();
    void authenticate(QNetworkReply *reply, QAuthenticator *authenticator);

private:
    qreal round(const qreal &input);

    // What became of the data a reply had buffered when it was asked for it.
    enum class StoreResult
    {
        Stored,
        NotOpened,
        Restarted,
        Ended
    };

    void beginTransfer(const QUrl &url);
    void storeBufferedData();
    StoreResult storeReplyData();
    bool writeToPartialFile(const QByteArray &data);
    void followRedirect(const QUrl &target);
    void failTransfer();
    void releaseReply();
    void discardPartialFile();
    void report(const QString &filepath);
    QString finalFilePath() const;
    QString partialFilePath() const;

    // Implementation-owned fields; the declared order of the first ones is part of the design.
    QString urlId;
    uint transferStart = 0;
    QDir downloadFolder;
    QString fileName;
    Ui::Downloader *form = nullptr;
    QNetworkReply *activeReply = nullptr;
    QString userAgent;
    bool customInstallProcedures = false;
    bool mandatory = false;
    QNetworkAccessManager *networkManager = nullptr;

    // The partial file of the running transfer, open from its first write to its end. Its path
    // is fixed when it is opened, so a later server-given name cannot orphan it, and a file
    // removed from under the transfer makes the final rename fail instead of yielding a
    // package without its beginning. (Reopening it per chunk measured no faster.)
    QFile partialFile;
    // Counts the transfers started by startDownload (a redirect restart continues one), so
    // code that has just reported can tell whether the owner started another one meanwhile.
    quint64 transferNumber = 0;
    // Whether the current transfer has had its one report; true while none is owed.
    bool transferReported = true;
    bool userStopped = false;
    int redirectRestarts = 0;
    // Reused for every read from the reply, so the transfer allocates nothing per chunk.
    QByteArray readChunk;

    PackageExpectation packageExpectation;
    // Sees exactly the bytes written to the partial file, so the digest it checks is the
    // digest of the file that is renamed and reported.
    PackageVerifier packageVerifier;
};
