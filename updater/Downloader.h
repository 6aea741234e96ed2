#pragma once

#include <QDir>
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
};
