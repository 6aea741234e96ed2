#pragma once

#include "downloadlimits.h"
#include "packagetransfer.h"
#include "packageverifier.h"
#include "transferquestions.h"
#include "transferresult.h"

#include <QDir>
#include <QString>
#include <QUrl>
#include <QWidget>

class QAuthenticator;
class QNetworkProxy;
class QNetworkReply;

namespace Ui {
class Downloader;
}

// The download window of one update checker: shows the progress of its package transfer, asks
// the user for logins and for confirmation to stop, and reports every transfer it starts
// exactly once.
class Downloader : public QWidget, private TransferQuestions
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
    bool stoppedByUser() const { return result().stoppedByUser; }
    // Why the last transfer ended without a package (its log line says the same with the
    // address); empty after a package or while one runs.
    QString failureReason() const { return result().failureReason; }
    // What the last transfer came to; empty while one runs.
    TransferResult result() const { return transfer->result(); }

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

private:
    qreal round(const qreal &input);

    void askServerLogin(const QUrl &location, QAuthenticator *authenticator) override;
    void askProxyLogin(const QNetworkProxy &proxy, QAuthenticator *authenticator) override;
    void showAttempt(qint64 bytesOnDisk, qint64 totalSize);
    QString finalFilePath() const;

    // Implementation-owned fields; the declared order of the first ones is part of the design.
    QString urlId;
    uint transferStart = 0;
    QDir downloadFolder;
    QString fileName;
    Ui::Downloader *form = nullptr;
    QString userAgent;
    bool customInstallProcedures = false;
    bool mandatory = false;
    // The transfer itself, with its network manager and running reply; a child of the window.
    PackageTransfer *transfer = nullptr;

    PackageExpectation packageExpectation;
    // Counts the transfers started by startDownload (a retry or redirect continues one), so
    // code that has just reported can tell whether the owner started another one meanwhile.
    quint64 transferNumber = 0;
};
