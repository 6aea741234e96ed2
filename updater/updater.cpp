#include "updater.h"

#include "downloader.h"
#include "logcategories.h"
#include "proxycredentials.h"
#include "updatecheck.h"
#include "updaterregistry.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QUrl>

Updater::Updater()
    : Updater(nullptr)
{}

Updater::Updater(QNetworkAccessManager *sharedManager)
    : QObject(nullptr)
    , ownManager(sharedManager ? nullptr : std::make_unique<QNetworkAccessManager>())
    , check(std::make_unique<UpdateCheck>(sharedManager ? sharedManager : ownManager.get(),
                                          static_cast<UpdateQuestions *>(this)))
{
    settings.platformKey = Appcast::platformKey();
    settings.moduleName = QCoreApplication::applicationName();
    settings.moduleVersion = QCoreApplication::applicationVersion();
    setUserAgentString(
        QStringLiteral("%1/%2 (Qt; Updater)")
            .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()));
    if (ownManager)
        ProxyCredentials::askFor(ownManager.get());
    connect(check.get(), &UpdateCheck::finished, this, &Updater::takeResult);
}

Updater::~Updater() = default;

QString Updater::url() const
{
    return settings.url;
}

QString Updater::openUrl() const
{
    return appcast.openUrl;
}

QString Updater::changelog() const
{
    return appcast.changelog;
}

QString Updater::moduleName() const
{
    return settings.moduleName;
}

QString Updater::downloadUrl() const
{
    return appcast.downloadUrl;
}

QString Updater::platformKey() const
{
    return settings.platformKey;
}

QString Updater::moduleVersion() const
{
    return settings.moduleVersion;
}

QString Updater::latestVersion() const
{
    return appcast.latestVersion;
}

QString Updater::userAgentString() const
{
    return settings.userAgentString;
}

bool Updater::customAppcast() const
{
    return settings.customAppcast;
}

bool Updater::notifyOnUpdate() const
{
    return settings.notifyOnUpdate;
}

bool Updater::notifyOnFinish() const
{
    return settings.notifyOnFinish;
}

bool Updater::updateAvailable() const
{
    return updateIsAvailable;
}

bool Updater::downloaderEnabled() const
{
    return settings.downloaderEnabled;
}

bool Updater::useCustomInstallProcedures() const
{
    return customInstallProcedures;
}

bool Updater::mandatoryUpdate() const
{
    return settings.mandatoryUpdate;
}

QString Updater::packageSignature() const
{
    return appcast.signature;
}

CheckOutcome Updater::outcome() const
{
    return {outcomeKind, outcomeReason,
            downloadClock.isValid() ? downloadClock.elapsed() : qint64(-1), answered};
}

void Updater::settle(CheckOutcome::Kind kind, const QString &reason)
{
    outcomeKind = kind;
    outcomeReason = reason;
}

bool Updater::compare(const QString &x, const QString &y)
{
    return UpdaterRegistry::compareVersions(x, y);
}

void Updater::checkForUpdates()
{
    settle(CheckOutcome::Kind::Pending);
    downloadClock.invalidate();
    check->start(settings);
}

void Updater::sendCheckAhead()
{
    check->sendAhead(settings);
}

void Updater::setUrl(const QString &url)
{
    settings.url = url;
}

void Updater::setModuleName(const QString &name)
{
    settings.moduleName = name;
}

void Updater::setNotifyOnUpdate(bool notify)
{
    settings.notifyOnUpdate = notify;
}

void Updater::setNotifyOnFinish(bool notify)
{
    settings.notifyOnFinish = notify;
}

void Updater::setUserAgentString(const QString &agent)
{
    settings.userAgentString = agent;
    if (window)
        window->setUserAgentString(agent);
}

void Updater::setModuleVersion(const QString &version)
{
    settings.moduleVersion = version;
}

void Updater::setDownloaderEnabled(bool enabled)
{
    settings.downloaderEnabled = enabled;
}

void Updater::setDownloadDir(const QString &dir)
{
    downloadDir = dir;
    if (window)
        window->setDownloadDir(dir);
}

void Updater::setPlatformKey(const QString &platformKey)
{
    settings.platformKey = platformKey;
}

void Updater::setUseCustomAppcast(bool customAppcast)
{
    settings.customAppcast = customAppcast;
}

void Updater::setUseCustomInstallProcedures(bool custom)
{
    customInstallProcedures = custom;
    if (window)
        window->setUseCustomInstallProcedures(custom);
}

void Updater::setMandatoryUpdate(bool mandatory_update)
{
    settings.mandatoryUpdate = mandatory_update;
}

void Updater::setDownloadUserName(const QString &user_name)
{
    downloadUserName = user_name;
}

void Updater::setDownloadPassword(const QString &password)
{
    downloadPassword = password;
}

void Updater::setCheckLimits(qint64 maxAppcastBytes, int deadlineMs)
{
    settings.maxAppcastBytes = maxAppcastBytes;
    settings.checkDeadlineMs = deadlineMs;
}

void Updater::setPackageVerification(const QString &moduleKey, const QByteArray &publicKey)
{
    settings.packageModuleKey = moduleKey;
    settings.packagePublicKey = publicKey;
}

void Updater::setDeltaAllowed(bool allowed)
{
    settings.deltaAllowed = allowed;
}

void Updater::fetchFullPackage()
{
    startPackageDownload(nullptr);
}

void Updater::setRefusedPackage(const QString &version, const QByteArray &sha256)
{
    settings.refusedVersion = version;
    settings.refusedSha256 = sha256;
}

void Updater::abandonCheck()
{
    check->abandon();
}

void Updater::relayDownloadReport(const QString &url, const QString &filepath)
{
    // A delta that could not be fetched (missing, refused by its signature, cut off) costs the
    // user nothing but the attempt: the full package follows in the same window. A stop is
    // the user's answer and ends the download as always.
    TransferResult result = downloader()->result();
    if (result.isDelta() && filepath.isEmpty() && !result.stoppedByUser) {
        qCWarning(lcTransfer) << "增量包下载失败，改为下载完整安装包" << settings.url;
        fetchFullPackage();
        return;
    }
    result.filePath = filepath;
    // A delta that arrived but cannot be applied is replaced by the full package, which the
    // appcast names too.
    result.fullPackageFallback = result.isDelta() && !appcast.downloadUrl.isEmpty();
    if (!filepath.isEmpty())
        settle(CheckOutcome::Kind::Downloaded);
    else if (result.stoppedByUser)
        settle(CheckOutcome::Kind::Declined, QStringLiteral("download stopped"));
    else
        settle(CheckOutcome::Kind::Failed, QStringLiteral("download: ") + result.failureReason);
    emit transferFinished(url, result);
    reportEnd(url, filepath);
}

void Updater::reportEnd(const QString &url, const QString &filepath)
{
    emit checkSettled(url, outcome());
    emit downloadFinished(url, filepath);
}

Downloader *Updater::downloader()
{
    // Built on the first download only: most starts download nothing, and the window with its
    // form, fonts and network manager is a good part of what a start would otherwise pay
    // before its first check leaves.
    if (!window) {
        window = std::make_unique<Downloader>();
        window->setUserAgentString(settings.userAgentString);
        window->setUseCustomInstallProcedures(customInstallProcedures);
        if (!downloadDir.isNull())
            window->setDownloadDir(downloadDir);
        connect(window.get(), &Downloader::downloadFinished, this, &Updater::relayDownloadReport);
    }
    return window.get();
}

void Updater::takeResult(const CheckResult &result)
{
    // The signals carry the address that answered, after any redirect.
    settings.url = result.url;
    if (result.customAppcast) {
        emit appcastDownloaded(settings.url, result.body);
        emit checkingFinished(settings.url);
        return;
    }
    appcast = result.appcast;
    answered = result.answered;
    settle(result.outcome, result.reason);
    logProblem(result);

    decided = result;
    const bool handedOver = setUpdateAvailable(result.updateAvailable);
    // A download handed over reports its own end; otherwise the check is the only report,
    // before its end when it read an appcast and after it when it got none.
    if (result.appcastRead) {
        if (!handedOver)
            reportEnd(settings.url, QString());
        emit checkingFinished(settings.url);
    } else {
        emit checkingFinished(settings.url);
        if (!handedOver)
            reportEnd(settings.url, QString());
    }
}

void Updater::logProblem(const CheckResult &result)
{
    const QString &latest = result.appcast.latestVersion;
    switch (result.problem) {
    case CheckResult::Problem::None:
        break;
    case CheckResult::Problem::RedirectRefused:
        qCWarning(lcCheck) << "check failed" << settings.url << result.reason;
        break;
    case CheckResult::Problem::NoAnswer:
        qCWarning(lcCheck) << "检查失败" << result.failedAddress << result.statusText
                           << result.detail;
        break;
    case CheckResult::Problem::TooLarge:
        qCWarning(lcCheck) << "更新信息过大" << settings.url;
        break;
    case CheckResult::Problem::TimedOut:
        qCWarning(lcCheck) << "更新检查超时" << settings.url;
        break;
    case CheckResult::Problem::UnreadableAppcast:
        qCWarning(lcCheck) << "检查失败" << result.failedAddress << "unreadable appcast";
        break;
    case CheckResult::Problem::RefusedPackage:
        qCWarning(lcCheck) << "不再下载已拒绝的安装包" << settings.url << "版本:" << latest
                           << "SHA-256:" << settings.refusedSha256.toHex().constData();
        break;
    case CheckResult::Problem::InvalidVersion:
        qCWarning(lcCheck) << "拒绝无效版本" << settings.url << "版本:" << latest
                           << "已安装:" << settings.moduleVersion;
        break;
    case CheckResult::Problem::OlderVersion:
        qCWarning(lcCheck) << "拒绝旧版本" << settings.url << "版本:" << latest
                           << "已安装:" << settings.moduleVersion;
        break;
    case CheckResult::Problem::NoDownloadAddress:
        qCWarning(lcCheck) << "检查失败" << settings.url << "no download address";
        break;
    case CheckResult::Problem::OfferRefused: {
        // The same refusal is said once, however many checks find it.
        const QString logged =
            settings.url + QLatin1Char('\n') + latest + QLatin1Char('\n') + result.detail;
        if (logged != refusalLogged) {
            refusalLogged = logged;
            qCWarning(lcCheck) << "拒绝提供更新" << settings.url << "版本:" << latest
                               << "原因:" << result.detail;
        }
        break;
    }
    }
}

bool Updater::setUpdateAvailable(bool available)
{
    if (!decided.forced)
        updateIsAvailable = available;
    if (decided.downloads()) {
        if (decided.forced)
            settings.mandatoryUpdate = true;
        startPackageDownload(decided.delta ? &*decided.delta : nullptr);
        return true;
    }
    if (decided.opensAddress()) {
        const QUrl address(decided.addressOpenedOnYes);
        if (UpdateCheck::isWebAddress(address))
            QDesktopServices::openUrl(address);
    } else if (decided.quits()) {
        QCoreApplication::quit();
    }
    return false;
}

bool Updater::askToUpdate(const QString &moduleName, const QString &latestVersion,
                          const QString &changelog, bool mandatory)
{
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setIcon(QMessageBox::Information);

    QString informative = mandatory
                              ? tr("Would you like to download the update now?<br />This is a "
                                   "mandatory update, exiting now will close the application.")
                              : tr("您确定更新到最新版本么?");
    informative += QStringLiteral("<br/><br/>");
    if (!changelog.isEmpty())
        informative += tr("<strong>更新日志:</strong><br/>%1").arg(changelog);
    box.setInformativeText(informative);

    // One pass over both values, so a "%" inside either of them is left alone.
    box.setText(QStringLiteral("<h3>") +
                tr("  %2  的 %1  版已经发布，敬请更新!").arg(latestVersion, moduleName) +
                QStringLiteral("</h3>"));
    box.setWindowTitle(QStringLiteral("拓瓦(tolvar)"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

void Updater::showNoUpdateNotice(const QString &moduleName)
{
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Close);
    box.setInformativeText(tr("No updates are available for the moment"));
    box.setText(QStringLiteral("<h3>") +
                tr("Congratulations! You are running the latest version of %1").arg(moduleName) +
                QStringLiteral("</h3>"));
    box.exec();
}

void Updater::startPackageDownload(const AppcastDelta *delta)
{
    const QString address = delta ? delta->downloadUrl : appcast.downloadUrl;
    const QString deltaBase = delta ? delta->from : QString();
    if (!downloadClock.isValid())
        downloadClock.start();
    if (delta) {
        qCDebug(lcTransfer) << "下载增量包" << settings.url << "从" << deltaBase << "到"
                            << appcast.latestVersion;
    }

    Downloader *transfer = downloader();
    // The window reports under the checker's current address, like the checker's own signals.
    transfer->setUrlId(settings.url);
    // Everything after the last "/"; an address ending in "/" leaves the name to the window.
    transfer->setFileName(address.mid(address.lastIndexOf(QLatin1Char('/')) + 1));
    transfer->setMandatoryUpdate(settings.mandatoryUpdate);
    // The version is the one the launcher records once the package is installed, so a package
    // signed for another version cannot be installed under this one; a delta's signature also
    // binds the version it applies to.
    transfer->setPackageExpectation({settings.packagePublicKey, settings.packageModuleKey,
                                     appcast.latestVersion,
                                     delta ? delta->signature : appcast.signature, deltaBase});

    QUrl url(address, QUrl::TolerantMode);
    // Credentials are taken literally: a "%" in a password is a percent sign, not an escape.
    if (!downloadUserName.isNull())
        url.setUserName(downloadUserName, QUrl::DecodedMode);
    if (!downloadPassword.isNull())
        url.setPassword(downloadPassword, QUrl::DecodedMode);
    transfer->startDownload(url);
}
