#pragma once

#include "appcast.h"
#include "checkoutcome.h"
#include "checkresult.h"
#include "checksettings.h"
#include "transferresult.h"
#include "updatequestions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class Downloader;
class QNetworkAccessManager;
class UpdateCheck;

// The checker of one update-service URL: its settings and what its checks read, the questions
// of its checks put to the user in message boxes, and the downloads handed to its own
// Downloader.
class Updater : public QObject, private UpdateQuestions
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
    // Just before every downloadFinished: what the check came to, for the receiver's account of
    // the run, so that it need not ask the checker back.
    void checkSettled(const QString &url, const CheckOutcome &outcome);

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
    // Records the update-available flag (not in forced mode) and carries out what the check
    // decided: hands over a download, opens an address or asks the application to quit. True
    // exactly when a download was handed over.
    bool setUpdateAvailable(bool available);

private:
    bool askToUpdate(const QString &moduleName, const QString &latestVersion,
                     const QString &changelog, bool mandatory) override;
    void showNoUpdateNotice(const QString &moduleName) override;
    void takeResult(const CheckResult &result);
    void logProblem(const CheckResult &result);
    void settle(CheckOutcome::Kind kind, const QString &reason = QString());
    void startPackageDownload(const AppcastDelta *delta);
    void relayDownloadReport(const QString &url, const QString &filepath);
    // The end of a check: its outcome, then the report the launcher moves on by.
    void reportEnd(const QString &url, const QString &filepath);
    Downloader *downloader();

    // The per-URL settings, as each check starts with them.
    CheckSettings settings;
    // The values of the last appcast read.
    AppcastEntry appcast;
    bool updateIsAvailable = false;
    // The check's result, until it has been carried out.
    CheckResult decided;
    bool answered = false;
    CheckOutcome::Kind outcomeKind = CheckOutcome::Kind::Pending;
    QString outcomeReason;
    // Runs from the first download the check hands over.
    QElapsedTimer downloadClock;
    // The last offer refused (address, version and reason), so that a refusal is logged once.
    QString refusalLogged;
    // Null until a caller sets them: the download address then carries no user information.
    QString downloadUserName;
    QString downloadPassword;
    // Kept for the download window, which exists only from the first download on.
    bool customInstallProcedures = false;
    QString downloadDir;

    // The download window is a top-level window of its own, so it has no parent to own it;
    // null until the first download.
    std::unique_ptr<Downloader> window;
    // Null when the manager is shared.
    std::unique_ptr<QNetworkAccessManager> ownManager;
    // Declared after the manager it sends through, so that it goes first.
    std::unique_ptr<UpdateCheck> check;
};
