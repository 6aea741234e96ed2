#pragma once

#include "appcast.h"
#include "checkoutcome.h"
#include "transferresult.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class Downloader;
class QNetworkAccessManager;
class QNetworkReply;

// The checker of one update-service URL: fetches and reads the appcast, decides, and hands
// downloads to its own Downloader.
class Updater : public QObject
{
    Q_OBJECT

public:
    // A checker with a network manager of its own.
    Updater();
    // Checks go through `sharedManager`, which other checkers may use too; it must outlive
    // this checker.
    explicit Updater(QNetworkAccessManager *sharedManager);
    ~Updater() override;

    QString url() const;
    QString openUrl() const;
    QString changelog() const;
    QString moduleName() const;
    QString downloadUrl() const;
    QString platformKey() const;
    QString moduleVersion() const;
    QString latestVersion() const;
    QString userAgentString() const;
    bool customAppcast() const;
    bool notifyOnUpdate() const;
    bool notifyOnFinish() const;
    bool updateAvailable() const;
    bool downloaderEnabled() const;
    bool useCustomInstallProcedures() const;
    bool mandatoryUpdate() const;
    // The appcast's "signature" from the last check that read one.
    QString packageSignature() const;
    // The deltas the last read appcast offered.
    QList<AppcastDelta> deltas() const;
    // The version the download just handed over (or just reported) is a delta from; empty
    // when it is the full package.
    QString deltaBase() const;
    // Whether the last check ended with an appcast that could be acted on: false after a check
    // that got no answer, an unreadable one, or one naming no address for a download it needs.
    bool checkAnswered() const;
    // What the last check came to; Pending until it has settled.
    CheckOutcome outcome() const;

    bool compare(const QString &x, const QString &y);

signals:
    void checkingFinished(const QString &url);
    void downloadFinished(const QString &url, const QString &filepath);
    void appcastDownloaded(const QString &url, const QByteArray &data);
    // Just before the downloadFinished that ends a handed-over download: what the transfer came
    // to, so that its receiver need not ask what kind of package the path holds.
    void transferFinished(const QString &url, const TransferResult &result);

public slots:
    void checkForUpdates();
    // Sends the check's request now and keeps its answer for the next checkForUpdates(),
    // which then decides on it (with the settings of that moment) instead of asking again.
    // The request is the same one checkForUpdates() would send; settings do not shape it.
    // While such an early request is outstanding, further calls send nothing.
    void sendCheckAhead();
    void setUrl(const QString &url);
    void setModuleName(const QString &name);
    void setNotifyOnUpdate(bool notify);
    void setNotifyOnFinish(bool notify);
    void setUserAgentString(const QString &agent);
    void setModuleVersion(const QString &version);
    void setDownloaderEnabled(bool enabled);
    void setDownloadDir(const QString &dir);
    void setPlatformKey(const QString &platformKey);
    void setUseCustomAppcast(bool customAppcast);
    void setUseCustomInstallProcedures(bool custom);
    void setMandatoryUpdate(bool mandatory_update);
    void setDownloadUserName(const QString &user_name);
    void setDownloadPassword(const QString &password);
    // With a public key (base64 Ed25519), every package downloaded for this checker must carry
    // a signature by that key made for `moduleKey` and the appcast's latest version; an empty
    // key downloads packages as they come.
    void setPackageVerification(const QString &moduleKey, const QByteArray &publicKey);
    // How large an appcast body may be and how long a whole check may take before it ends as
    // unanswered (1 MiB and 30 s unless set); tests set them small.
    void setCheckLimits(qint64 maxAppcastBytes, int deadlineMs);
    // Whether an accepted update may fetch a delta from exactly the module version instead of
    // the full package: the owner allows it only for a module folder that is whole. Forced
    // downloads always fetch the full package.
    void setDeltaAllowed(bool allowed);
    // Fetches the full package through the same download window, after a delta could not be
    // used; its report ends the check as any download's does.
    void fetchFullPackage();
    // The version whose package the owner refused for its content (and that package's
    // SHA-256): while the service offers that version, nothing is downloaded, also for a
    // missing module, and the check logs why. An empty version refuses nothing.
    void setRefusedPackage(const QString &version, const QByteArray &sha256);
    // Drops a check request sent ahead that is still on its way: its answer will not be
    // taken, and the check reports nothing.
    void abandonCheck();

private slots:
    void onReply(QNetworkReply *reply);
    bool setUpdateAvailable(bool available);

private:
    QNetworkReply *sendRequest(int redirectRound);
    void limitReply(QNetworkReply *reply);
    void takeAnswer(QNetworkReply *reply);
    // Why the latest version read must not be acted on (a log word, and in `reason` the
    // outcome's); null when it may.
    const char *refusalOfLatestVersion(QString *reason) const;
    void settle(CheckOutcome::Kind kind, const QString &reason = QString());
    void endUnansweredCheck(const QString &reason);
    bool hasDownloadAddress() const;
    bool refuseWithoutDownloadAddress();
    void followRedirect(QNetworkReply *reply);
    // The address the prompt's Yes opens instead of downloading; empty when Yes downloads.
    QString addressOpenedOnYes() const;
    // The delta an accepted update fetches first; null when it fetches the full package.
    const AppcastDelta *deltaToFetch() const;
    // Why an update read from the appcast cannot be carried out in a way this build accepts
    // (a log reason); empty when it can. Decided before the user is asked.
    QString refusalOfOffer() const;
    bool askToUpdate();
    void showNoUpdateNotice();
    void handOverDownload();
    void startPackageDownload(const AppcastDelta *delta);
    void relayDownloadReport(const QString &url, const QString &filepath);
    Downloader *downloader();

    // Per-URL settings, and the four values of the last appcast read.
    QString m_url;
    QString m_userAgentString;
    bool m_customAppcast = false;
    bool m_notifyOnUpdate = true;
    bool m_notifyOnFinish = false;
    bool m_updateAvailable = false;
    bool m_downloaderEnabled = true;
    bool m_mandatoryUpdate = false;
    QString m_openUrl;
    QString m_platform;
    QString m_changelog;
    QString m_moduleName;
    QString m_downloadUrl;
    QString m_moduleVersion;
    QString m_latestVersion;
    QString m_signature;
    QList<AppcastDelta> m_deltas;
    bool m_deltaAllowed = false;
    QString m_refusedVersion;
    QByteArray m_refusedSha256;
    bool m_checkAnswered = false;
    CheckOutcome::Kind m_outcome = CheckOutcome::Kind::Pending;
    QString m_outcomeReason;
    // Runs from the first download the check hands over.
    QElapsedTimer m_downloadClock;
    QString m_deltaBase;
    // The last offer refused (address, version and reason), so that a refusal is logged once.
    QString m_refusalLogged;
    // What downloaded packages are checked against.
    QString m_packageModuleKey;
    QByteArray m_packagePublicKey;
    qint64 m_maxAppcastBytes;
    int m_checkDeadlineMs;
    QDeadlineTimer m_checkDeadline;
    // The body read so far of each running check request.
    QHash<QNetworkReply *, QByteArray> m_replyBodies;
    // Null until a caller sets them: the download address then carries no user information.
    QString m_downloadUserName;
    QString m_downloadPassword;
    // Kept for the download window, which exists only from the first download on.
    bool m_customInstallProcedures = false;
    QString m_downloadDir;

    // A request sent ahead of the check's turn: in flight or answered before the turn came
    // (held until checkForUpdates), or awaited after it.
    enum class Ahead
    {
        None,
        InFlight,
        Answered,
        Awaited,
    };
    Ahead m_ahead = Ahead::None;
    QPointer<QNetworkReply> m_aheadReply;

    // The download window is a top-level window of its own, so it has no parent to own it;
    // null until the first download.
    std::unique_ptr<Downloader> m_downloader;
    // Null when the manager is shared.
    std::unique_ptr<QNetworkAccessManager> m_ownManager;
    QNetworkAccessManager *m_manager;
};
