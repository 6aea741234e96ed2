#pragma once

#include "packageverifier.h"
#include "resumerecord.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;

// How hard a transfer tries before it counts as failed. The defaults are the product's; tests
// shorten them.
struct DownloadLimits
{
    // One more try after each pause, for a transfer that broke off (a dropped connection, the
    // inactivity time-out, the speed floor, a 5xx answer).
    QList<int> retryPausesMs = {1000, 2000, 4000};
    // No byte for this long ends the attempt.
    int inactivityTimeoutMs = 10000;
    // Fewer than floorBytesPerSecond on average over floorWindowMs ends the attempt too: a
    // server sending a byte now and then must not hold the run.
    qint64 floorBytesPerSecond = 1024;
    int floorWindowMs = 60000;
    // No module package is larger: an answer that declares more is refused before a byte is
    // written, and one without a length that sends more is stopped there.
    qint64 maximumPackageBytes = qint64(2) * 1024 * 1024 * 1024;
};

namespace Ui {
class Downloader;
}

// Why the network layer's inactivity time-out ended a request after `timeoutMs`. Before the
// answer's header is complete the network layer reports no byte of it: a silent server and one
// sending header lines without end look alike, so that reason names both.
QString inactivityReason(bool headerComplete, int timeoutMs);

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
    // Why the last transfer ended without a package (its log line says the same with the
    // address); empty after a package or while one runs.
    QString failureReason() const { return failure; }

    void setLimits(const DownloadLimits &limits);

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
    void authenticateProxy(const QNetworkProxy &proxy, QAuthenticator *authenticator);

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
    QString writeFailureText(qint64 unwrittenBytes) const;
    bool acceptDeclaredLength();
    void takeWholeAnswer(const QByteArray &etag, const QByteArray &lastModified, qint64 total);
    void followRedirect(const QUrl &target);
    void failTransfer(const QString &reason);
    void failAttempt(const QString &reason, bool retryable);
    void retry();
    void startOver();
    void checkSpeedFloor();
    void releaseReply();
    void beginCredentialsDialog();
    void endCredentialsDialog();
    void stopWaiting();
    bool preparePartialFile();
    bool resumeFrom(const ResumeRecord &record);
    bool startPartialFile();
    bool restartPartialFile();
    void saveResumeRecord(bool force);
    void keepOrDiscardPartialFile();
    void discardPartialFile();
    QString takeFinalName();
    void report(const QString &filepath);
    QString finalFilePath() const;
    QString partialFilePath() const;
    QString transferText() const;

    // Implementation-owned fields; the declared order of the first ones is part of the design.
    QString urlId;
    uint transferStart = 0;
    QDir downloadFolder;
    QString fileName;
    Ui::Downloader *form = nullptr;
    QNetworkReply *activeReply = nullptr;
    // While a credentials dialog runs, the network layer is still inside its signal for the
    // reply; a reply released then (time-out, stop) is deleted only once the dialog returned.
    int credentialsDialogs = 0;
    QList<QPointer<QNetworkReply>> repliesReleasedInDialog;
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
    QString failure;
    int redirectRestarts = 0;
    // Reused for every read from the reply, so the transfer allocates nothing per chunk.
    QByteArray readChunk;

    DownloadLimits limits;
    // The address handed to startDownload: retries and later runs ask it again.
    QUrl transferUrl;
    // The name the package was asked for under; its partial file is named after it (a
    // server-given name arrives too late to find a partial file of an earlier run by).
    QString requestedName;
    // What the partial file holds and where the running reply's body goes in it.
    ResumeRecord resume;
    qint64 replyOffset = 0;
    bool rangeRequested = false;
    bool startedOver = false;
    // Tries made after the first attempt of this transfer.
    int retriesUsed = 0;
    // Set between a broken-off attempt and the next one; the transfer is still running.
    QTimer retryTimer;
    QTimer floorTimer;
    QElapsedTimer floorWindow;
    qint64 floorWindowStartBytes = 0;
    bool stalled = false;
    QElapsedTimer sinceRecordSaved;

    PackageExpectation packageExpectation;
    // Sees exactly the bytes written to the partial file, so the digest it checks is the
    // digest of the file that is renamed and reported.
    PackageVerifier packageVerifier;
};
