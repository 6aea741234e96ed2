#pragma once

#include "checkoutcome.h"
#include "transferresult.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class Updater;

// The process-wide registry of update checkers, one per update-service URL (the exact text).
class UpdaterRegistry : public QObject
{
    Q_OBJECT

signals:
    void checkingFinished(const QString &url);
    void appcastDownloaded(const QString &url, const QByteArray &data);
    void downloadFinished(const QString &url, const QString &filepath);
    // Relays Updater::transferFinished: it arrives just before the downloadFinished of the same
    // download.
    void transferFinished(const QString &url, const TransferResult &result);
    // Relays Updater::checkSettled, which comes just before every downloadFinished.
    void checkSettled(const QString &url, const CheckOutcome &outcome);

public:
    static UpdaterRegistry *getInstance();
    static bool compareVersions(const QString &x, const QString &y);

    bool usesCustomAppcast(const QString &url) const;
    bool getNotifyOnUpdate(const QString &url) const;
    bool getNotifyOnFinish(const QString &url) const;
    bool getUpdateAvailable(const QString &url) const;
    bool getDownloaderEnabled(const QString &url) const;
    bool usesCustomInstallProcedures(const QString &url) const;
    QString getOpenUrl(const QString &url) const;
    QString getChangelog(const QString &url) const;
    QString getModuleName(const QString &url) const;
    QString getDownloadUrl(const QString &url) const;
    QString getPlatformKey(const QString &url) const;
    QString getLatestVersion(const QString &url) const;
    QString getModuleVersion(const QString &url) const;
    QString getUserAgentString(const QString &url) const;
    bool getMandatoryUpdate(const QString &url) const;
    QString getPackageSignature(const QString &url) const;

public slots:
    void checkForUpdates(const QString &url) const;
    // See Updater::sendCheckAhead.
    void sendCheckAhead(const QString &url) const;
    void setDownloadDir(const QString &url, const QString &dir);
    void setModuleName(const QString &url, const QString &name);
    void setNotifyOnUpdate(const QString &url, bool notify);
    void setNotifyOnFinish(const QString &url, bool notify);
    void setPlatformKey(const QString &url, const QString &platform);
    void setModuleVersion(const QString &url, const QString &version);
    void setDownloaderEnabled(const QString &url, bool enabled);
    void setUserAgentString(const QString &url, const QString &agent);
    void setUseCustomAppcast(const QString &url, bool customAppcast);
    void setUseCustomInstallProcedures(const QString &url, bool custom);
    void setMandatoryUpdate(const QString &url, bool mandatory_update);
    void setDownloadUserName(const QString &url, const QString &userName);
    void setDownloadPassword(const QString &url, const QString &password);
    // See Updater::setPackageVerification.
    void setPackageVerification(const QString &url, const QString &moduleKey,
                                const QByteArray &publicKey);
    // See Updater::setCheckLimits.
    void setCheckLimits(const QString &url, qint64 maxAppcastBytes, int deadlineMs);
    // See Updater::setDeltaAllowed and Updater::fetchFullPackage.
    void setDeltaAllowed(const QString &url, bool allowed);
    void fetchFullPackage(const QString &url);
    // See Updater::setRefusedPackage.
    void setRefusedPackage(const QString &url, const QString &version, const QByteArray &sha256);
    // Every check sent ahead and not yet taken is dropped (see Updater::abandonCheck).
    void abandonChecks();

protected:
    UpdaterRegistry();
    ~UpdaterRegistry() override;

    Updater *getUpdater(const QString &url) const;
};
