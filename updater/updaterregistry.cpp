#include "updaterregistry.h"

#include "proxycredentials.h"
#include "updater.h"
#include "versioncompare.h"

#include <QList>
#include <QNetworkAccessManager>
#include <QStringList>

namespace {

// Entry i of one list belongs to entry i of the other. A URL is a key exactly as written:
// no case folding, no trailing-slash or query normalisation.
QStringList URLS;
QList<Updater *> UPDATERS;

// Every network manager starts a thread of its own with its first request, which a start
// pays for on its way to the first check; the checkers share managers instead. Qt opens at
// most six connections to one host per manager and queues the rest, so six checkers share
// one: the nine checks of a start still leave together, through two managers.
constexpr int CHECKERS_PER_MANAGER = 6;
QList<QNetworkAccessManager *> CHECK_MANAGERS;

QNetworkAccessManager *managerForNewChecker()
{
    if (UPDATERS.size() % CHECKERS_PER_MANAGER == 0) {
        auto *manager = new QNetworkAccessManager;
        // Checks go through the system's proxy like the downloads, with the same credentials.
        ProxyCredentials::askFor(manager);
        CHECK_MANAGERS.append(manager);
    }
    return CHECK_MANAGERS.last();
}

} // namespace

UpdaterRegistry::UpdaterRegistry()
    : QObject(nullptr)
{}

UpdaterRegistry::~UpdaterRegistry()
{
    // The registry ends with the process, after the application object: no event loop runs
    // any more, so these deferred deletions never happen and no checker's window is touched
    // without an application. What the checkers hold goes back with the process.
    URLS.clear();
    for (Updater *updater : std::as_const(UPDATERS))
        updater->deleteLater();
    UPDATERS.clear();
    for (QNetworkAccessManager *manager : std::as_const(CHECK_MANAGERS))
        manager->deleteLater();
    CHECK_MANAGERS.clear();
}

UpdaterRegistry *UpdaterRegistry::getInstance()
{
    static UpdaterRegistry instance;
    return &instance;
}

bool UpdaterRegistry::compareVersions(const QString &x, const QString &y)
{
    return isNewerVersion(x, y);
}

Updater *UpdaterRegistry::getUpdater(const QString &url) const
{
    if (!URLS.contains(url)) {
        auto *updater = new Updater(managerForNewChecker());
        updater->setUrl(url);
        URLS.append(url);
        UPDATERS.append(updater);

        connect(updater, &Updater::checkingFinished, this, &UpdaterRegistry::checkingFinished);
        connect(updater, &Updater::downloadFinished, this, &UpdaterRegistry::downloadFinished);
        connect(updater, &Updater::appcastDownloaded, this, &UpdaterRegistry::appcastDownloaded);
        connect(updater, &Updater::transferFinished, this, &UpdaterRegistry::transferFinished);
        connect(updater, &Updater::checkSettled, this, &UpdaterRegistry::checkSettled);
    }
    return UPDATERS.at(URLS.indexOf(url));
}

bool UpdaterRegistry::usesCustomAppcast(const QString &url) const
{
    return getUpdater(url)->customAppcast();
}

bool UpdaterRegistry::getNotifyOnUpdate(const QString &url) const
{
    return getUpdater(url)->notifyOnUpdate();
}

bool UpdaterRegistry::getNotifyOnFinish(const QString &url) const
{
    return getUpdater(url)->notifyOnFinish();
}

bool UpdaterRegistry::getUpdateAvailable(const QString &url) const
{
    return getUpdater(url)->updateAvailable();
}

bool UpdaterRegistry::getDownloaderEnabled(const QString &url) const
{
    return getUpdater(url)->downloaderEnabled();
}

bool UpdaterRegistry::usesCustomInstallProcedures(const QString &url) const
{
    return getUpdater(url)->useCustomInstallProcedures();
}

QString UpdaterRegistry::getOpenUrl(const QString &url) const
{
    return getUpdater(url)->openUrl();
}

QString UpdaterRegistry::getChangelog(const QString &url) const
{
    return getUpdater(url)->changelog();
}

QString UpdaterRegistry::getModuleName(const QString &url) const
{
    return getUpdater(url)->moduleName();
}

QString UpdaterRegistry::getDownloadUrl(const QString &url) const
{
    return getUpdater(url)->downloadUrl();
}

QString UpdaterRegistry::getPlatformKey(const QString &url) const
{
    return getUpdater(url)->platformKey();
}

QString UpdaterRegistry::getLatestVersion(const QString &url) const
{
    return getUpdater(url)->latestVersion();
}

QString UpdaterRegistry::getModuleVersion(const QString &url) const
{
    return getUpdater(url)->moduleVersion();
}

QString UpdaterRegistry::getUserAgentString(const QString &url) const
{
    return getUpdater(url)->userAgentString();
}

bool UpdaterRegistry::getMandatoryUpdate(const QString &url) const
{
    return getUpdater(url)->mandatoryUpdate();
}

QString UpdaterRegistry::getPackageSignature(const QString &url) const
{
    return getUpdater(url)->packageSignature();
}

void UpdaterRegistry::checkForUpdates(const QString &url) const
{
    getUpdater(url)->checkForUpdates();
}

void UpdaterRegistry::sendCheckAhead(const QString &url) const
{
    getUpdater(url)->sendCheckAhead();
}

void UpdaterRegistry::setDownloadDir(const QString &url, const QString &dir)
{
    getUpdater(url)->setDownloadDir(dir);
}

void UpdaterRegistry::setModuleName(const QString &url, const QString &name)
{
    getUpdater(url)->setModuleName(name);
}

void UpdaterRegistry::setNotifyOnUpdate(const QString &url, bool notify)
{
    getUpdater(url)->setNotifyOnUpdate(notify);
}

void UpdaterRegistry::setNotifyOnFinish(const QString &url, bool notify)
{
    getUpdater(url)->setNotifyOnFinish(notify);
}

void UpdaterRegistry::setPlatformKey(const QString &url, const QString &platform)
{
    getUpdater(url)->setPlatformKey(platform);
}

void UpdaterRegistry::setModuleVersion(const QString &url, const QString &version)
{
    getUpdater(url)->setModuleVersion(version);
}

void UpdaterRegistry::setDownloaderEnabled(const QString &url, bool enabled)
{
    getUpdater(url)->setDownloaderEnabled(enabled);
}

void UpdaterRegistry::setUserAgentString(const QString &url, const QString &agent)
{
    getUpdater(url)->setUserAgentString(agent);
}

void UpdaterRegistry::setUseCustomAppcast(const QString &url, bool customAppcast)
{
    getUpdater(url)->setUseCustomAppcast(customAppcast);
}

void UpdaterRegistry::setUseCustomInstallProcedures(const QString &url, bool custom)
{
    getUpdater(url)->setUseCustomInstallProcedures(custom);
}

void UpdaterRegistry::setMandatoryUpdate(const QString &url, bool mandatory_update)
{
    getUpdater(url)->setMandatoryUpdate(mandatory_update);
}

void UpdaterRegistry::setDownloadUserName(const QString &url, const QString &userName)
{
    getUpdater(url)->setDownloadUserName(userName);
}

void UpdaterRegistry::setDownloadPassword(const QString &url, const QString &password)
{
    getUpdater(url)->setDownloadPassword(password);
}

void UpdaterRegistry::setPackageVerification(const QString &url, const QString &moduleKey,
                                             const QByteArray &publicKey)
{
    getUpdater(url)->setPackageVerification(moduleKey, publicKey);
}

void UpdaterRegistry::setCheckLimits(const QString &url, qint64 maxAppcastBytes, int deadlineMs)
{
    getUpdater(url)->setCheckLimits(maxAppcastBytes, deadlineMs);
}

void UpdaterRegistry::setDeltaAllowed(const QString &url, bool allowed)
{
    getUpdater(url)->setDeltaAllowed(allowed);
}

void UpdaterRegistry::fetchFullPackage(const QString &url)
{
    getUpdater(url)->fetchFullPackage();
}

void UpdaterRegistry::setRefusedPackage(const QString &url, const QString &version,
                                        const QByteArray &sha256)
{
    getUpdater(url)->setRefusedPackage(version, sha256);
}

void UpdaterRegistry::abandonChecks()
{
    for (Updater *updater : std::as_const(UPDATERS))
        updater->abandonCheck();
}
