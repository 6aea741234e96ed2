#pragma once

#include "downloadlimits.h"
#include "packageverifier.h"
#include "resumerecord.h"
#include "transferrequest.h"
#include "transferresult.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

class QAuthenticator;
class QNetworkAccessManager;
class QNetworkProxy;
class QNetworkReply;
class TransferQuestions;

// Fetches one package at a time into a download folder: through a partial file that a later
// attempt or a later run continues when the server still has the same file, with retries, the
// inactivity time-out and a speed floor, the size bound, the signature check over every byte
// written, and a free final name that never replaces a file of someone else's. Each start ends
// in exactly one finished() (the end, a failure or stop()), never more.
class PackageTransfer : public QObject
{
    Q_OBJECT

public:
    explicit PackageTransfer(QObject *parent = nullptr);
    ~PackageTransfer() override;

    // Who answers the logins a server or proxy asks for; none means the transfer gives up.
    void setQuestions(TransferQuestions *questions);
    void setDownloadFolder(const QString &folder);
    void setUserAgent(const QString &agent);
    void setLimits(const DownloadLimits &limits);

    // Starts a transfer; one still running is dropped without its finished().
    void start(const TransferRequest &request);
    // Ends the running transfer as stopped by the user, leaving nothing to continue. Reports
    // it unless it has been reported already.
    void stop();
    // Writes what the running reply holds now to the partial file.
    void storeBufferedData();

    // An attempt is out or the next one is waiting.
    bool isRunning() const;
    // The last start has had its finished() (or nothing was started).
    bool isReported() const { return reported; }
    // The name the package is saved under: the asked one until a server names another.
    QString fileName() const { return currentName; }
    // The last finished() result; empty while a transfer runs.
    TransferResult result() const { return lastResult; }

signals:
    // An attempt begins; what the partial file already holds of `totalSize` (-1 when unknown)
    // counts as received from this moment.
    void attemptStarted(qint64 bytesOnDisk, qint64 totalSize);
    // Bytes of the package received so far, those already on disk included, of `total` (0 or
    // less when unknown).
    void progress(qint64 received, qint64 total);
    // The server named the file.
    void fileNameChanged(const QString &name);
    void finished(const TransferResult &result);

private:
    // What became of the data a reply had buffered when it was asked for it.
    enum class StoreResult
    {
        Stored,
        NotOpened,
        Restarted,
        Ended
    };

    void replyFinished();
    void replyMetaDataChanged();
    void replyProgress(qint64 received, qint64 total);
    void answerServerLogin(QNetworkReply *reply, QAuthenticator *authenticator);
    void answerProxyLogin(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void endQuestion();
    void beginTransfer(const QUrl &url);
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
    void stopWaiting();
    bool preparePartialFile();
    bool resumeFrom(const ResumeRecord &record);
    bool startPartialFile();
    bool restartPartialFile();
    void saveResumeRecord(bool force);
    void keepOrDiscardPartialFile();
    void discardPartialFile();
    QString takeFinalName();
    void report(TransferResult result);
    QString transferText() const;

    QNetworkAccessManager *networkManager = nullptr;
    QNetworkReply *activeReply = nullptr;
    TransferQuestions *questions = nullptr;
    // While a question is open, the network layer is still inside its signal for the reply; a
    // reply released then (time-out, stop) is deleted only once the answer came back.
    int openQuestions = 0;
    QList<QPointer<QNetworkReply>> repliesReleasedWhileAsking;

    QDir downloadFolder;
    QString userAgent;
    DownloadLimits limits;
    TransferRequest request;
    // The name the package was asked for under; its partial file is named after it (a
    // server-given name arrives too late to find a partial file of an earlier run by).
    QString requestedName;
    QString currentName;

    // The partial file of the running transfer, open from its first write to its end. Its path
    // is fixed when it is opened, so a later server-given name cannot orphan it, and a file
    // removed from under the transfer makes the final rename fail instead of yielding a
    // package without its beginning. (Reopening it per chunk measured no faster.)
    QFile partialFile;
    // Whether the current transfer has had its one report; true while none is owed.
    bool reported = true;
    TransferResult lastResult;
    int redirectRestarts = 0;
    // Reused for every read from the reply, so the transfer allocates nothing per chunk.
    QByteArray readChunk;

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

    // Sees exactly the bytes written to the partial file, so the digest it checks is the
    // digest of the file that is renamed and reported.
    PackageVerifier packageVerifier;
};
