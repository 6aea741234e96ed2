#include "updater.h"

#include "appcast.h"
#include "downloader.h"
#include "packagesignature.h"
#include "proxycredentials.h"
#include "redirectpolicy.h"
#include "updaterregistry.h"
#include "versioncompare.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QList>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

const QString FORCE_MARKER = QStringLiteral("force");

// A check that receives nothing for this long ends as unanswered instead of waiting for ever.
constexpr int TRANSFER_TIMEOUT_MS = 10000;

// An appcast is a few hundred bytes; a body larger than this is not one, and reading on would
// only let the service fill the loader's memory.
constexpr qint64 MAX_APPCAST_BYTES = 1024 * 1024;

// A service that sends a byte now and then never trips the inactivity time-out; the whole
// check, redirects included, ends as unanswered after this long.
constexpr int CHECK_DEADLINE_MS = 30000;

// Why a running check request was aborted, for the log line of the unanswered check.
const char ABORT_REASON_PROPERTY[] = "tolvarAbortReason";
const char APPCAST_TOO_LARGE[] = "更新信息过大";

// How much of an appcast body the network layer may hold before the checker takes it over.
constexpr qint64 READ_CHUNK_BYTES = 64 * 1024;

// The service's text in a log line is cut to this many characters.
constexpr qsizetype MAX_LOGGED_ADDRESS = 256;

// Carries the number of redirects followed by hand from one request of a check to the next.
constexpr auto REDIRECT_ROUND_ATTRIBUTE = QNetworkRequest::User;

bool isHttpScheme(const QUrl &url)
{
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

// What the desktop may be asked to open: a web page. Any other scheme hands the service's text
// to whatever the desktop runs for it (a file, a share, a program).
bool isWebAddress(const QUrl &url)
{
    return url.isValid() && isHttpScheme(url) && !url.host().isEmpty();
}

} // namespace

Updater::Updater()
    : Updater(nullptr)
{}

Updater::Updater(QNetworkAccessManager *sharedManager)
    : QObject(nullptr)
    , m_platform(Appcast::platformKey())
    , m_moduleName(QCoreApplication::applicationName())
    , m_moduleVersion(QCoreApplication::applicationVersion())
    , m_maxAppcastBytes(MAX_APPCAST_BYTES)
    , m_checkDeadlineMs(CHECK_DEADLINE_MS)
    , m_ownManager(sharedManager ? nullptr : std::make_unique<QNetworkAccessManager>())
    , m_manager(sharedManager ? sharedManager : m_ownManager.get())
{
    setUserAgentString(
        QStringLiteral("%1/%2 (Qt; Updater)")
            .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion()));
    if (m_ownManager)
        ProxyCredentials::askFor(m_ownManager.get());
}

Updater::~Updater()
{
    // A reply still running is destroyed with an own manager or stays with a shared one; none
    // of them may reach onReply of a checker that is half gone.
    const QList<QNetworkReply *> replies = m_manager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies)
        reply->disconnect(this);
}

QString Updater::url() const
{
    return m_url;
}

QString Updater::openUrl() const
{
    return m_openUrl;
}

QString Updater::changelog() const
{
    return m_changelog;
}

QString Updater::moduleName() const
{
    return m_moduleName;
}

QString Updater::downloadUrl() const
{
    return m_downloadUrl;
}

QString Updater::platformKey() const
{
    return m_platform;
}

QString Updater::moduleVersion() const
{
    return m_moduleVersion;
}

QString Updater::latestVersion() const
{
    return m_latestVersion;
}

QString Updater::userAgentString() const
{
    return m_userAgentString;
}

bool Updater::customAppcast() const
{
    return m_customAppcast;
}

bool Updater::notifyOnUpdate() const
{
    return m_notifyOnUpdate;
}

bool Updater::notifyOnFinish() const
{
    return m_notifyOnFinish;
}

bool Updater::updateAvailable() const
{
    return m_updateAvailable;
}

bool Updater::downloaderEnabled() const
{
    return m_downloaderEnabled;
}

bool Updater::useCustomInstallProcedures() const
{
    return m_customInstallProcedures;
}

bool Updater::mandatoryUpdate() const
{
    return m_mandatoryUpdate;
}

QString Updater::packageSignature() const
{
    return m_signature;
}

QList<AppcastDelta> Updater::deltas() const
{
    return m_deltas;
}

QString Updater::deltaBase() const
{
    return m_deltaBase;
}

bool Updater::checkAnswered() const
{
    return m_checkAnswered;
}

CheckOutcome Updater::outcome() const
{
    return {m_outcome, m_outcomeReason,
            m_downloadClock.isValid() ? m_downloadClock.elapsed() : qint64(-1)};
}

void Updater::settle(CheckOutcome::Kind kind, const QString &reason)
{
    m_outcome = kind;
    m_outcomeReason = reason;
}

bool Updater::compare(const QString &x, const QString &y)
{
    return UpdaterRegistry::compareVersions(x, y);
}

void Updater::checkForUpdates()
{
    m_deltaBase.clear();
    settle(CheckOutcome::Kind::Pending);
    m_downloadClock.invalidate();
    switch (m_ahead) {
    case Ahead::InFlight:
        // The answer is handled when it arrives.
        m_ahead = Ahead::Awaited;
        return;
    case Ahead::Answered: {
        m_ahead = Ahead::None;
        // Handled from the event loop, as an answer to a request sent now would be: the caller
        // finishes what it does after starting a check (the launcher logs it) before the
        // check's report reaches it.
        const QPointer<QNetworkReply> reply = m_aheadReply;
        m_aheadReply = nullptr;
        QMetaObject::invokeMethod(
            this,
            [this, reply] {
                if (reply)
                    takeAnswer(reply);
                else
                    sendRequest(0);
            },
            Qt::QueuedConnection);
        return;
    }
    case Ahead::None:
    case Ahead::Awaited:
        break;
    }
    sendRequest(0);
}

void Updater::sendCheckAhead()
{
    if (m_ahead != Ahead::None)
        return;
    m_aheadReply = sendRequest(0);
    m_ahead = Ahead::InFlight;
}

void Updater::setUrl(const QString &url)
{
    m_url = url;
}

void Updater::setModuleName(const QString &name)
{
    m_moduleName = name;
}

void Updater::setNotifyOnUpdate(bool notify)
{
    m_notifyOnUpdate = notify;
}

void Updater::setNotifyOnFinish(bool notify)
{
    m_notifyOnFinish = notify;
}

void Updater::setUserAgentString(const QString &agent)
{
    m_userAgentString = agent;
    if (m_downloader)
        m_downloader->setUserAgentString(agent);
}

void Updater::setModuleVersion(const QString &version)
{
    m_moduleVersion = version;
}

void Updater::setDownloaderEnabled(bool enabled)
{
    m_downloaderEnabled = enabled;
}

void Updater::setDownloadDir(const QString &dir)
{
    m_downloadDir = dir;
    if (m_downloader)
        m_downloader->setDownloadDir(dir);
}

void Updater::setPlatformKey(const QString &platformKey)
{
    m_platform = platformKey;
}

void Updater::setUseCustomAppcast(bool customAppcast)
{
    m_customAppcast = customAppcast;
}

void Updater::setUseCustomInstallProcedures(bool custom)
{
    m_customInstallProcedures = custom;
    if (m_downloader)
        m_downloader->setUseCustomInstallProcedures(custom);
}

void Updater::setMandatoryUpdate(bool mandatory_update)
{
    m_mandatoryUpdate = mandatory_update;
}

void Updater::setDownloadUserName(const QString &user_name)
{
    m_downloadUserName = user_name;
}

void Updater::setDownloadPassword(const QString &password)
{
    m_downloadPassword = password;
}

void Updater::setCheckLimits(qint64 maxAppcastBytes, int deadlineMs)
{
    m_maxAppcastBytes = maxAppcastBytes;
    m_checkDeadlineMs = deadlineMs;
}

void Updater::setPackageVerification(const QString &moduleKey, const QByteArray &publicKey)
{
    m_packageModuleKey = moduleKey;
    m_packagePublicKey = publicKey;
}

void Updater::setDeltaAllowed(bool allowed)
{
    m_deltaAllowed = allowed;
}

void Updater::fetchFullPackage()
{
    startPackageDownload(nullptr);
}

void Updater::setRefusedPackage(const QString &version, const QByteArray &sha256)
{
    m_refusedVersion = version;
    m_refusedSha256 = sha256;
}

void Updater::abandonCheck()
{
    // An awaited request is a check whose turn has come; it reports as any check does.
    if (m_ahead != Ahead::InFlight && m_ahead != Ahead::Answered)
        return;
    if (QNetworkReply *reply = m_aheadReply) {
        reply->disconnect(this);
        m_replyBodies.remove(reply);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
    m_ahead = Ahead::None;
    m_aheadReply = nullptr;
}

void Updater::relayDownloadReport(const QString &url, const QString &filepath)
{
    // A delta that could not be fetched (missing, refused by its signature, cut off) costs the
    // user nothing but the attempt: the full package follows in the same window. A stop is
    // the user's answer and ends the download as always.
    if (!m_deltaBase.isEmpty() && filepath.isEmpty() && !downloader()->stoppedByUser()) {
        qWarning() << "增量包下载失败，改为下载完整安装包" << m_url;
        fetchFullPackage();
        return;
    }
    TransferResult result;
    result.filePath = filepath;
    result.bytes = filepath.isEmpty() ? 0 : QFileInfo(filepath).size();
    result.version = m_latestVersion;
    result.stoppedByUser = downloader()->stoppedByUser();
    result.failureReason = downloader()->failureReason();
    if (!m_deltaBase.isEmpty()) {
        result.package = TransferResult::Package::Delta;
        result.deltaBase = m_deltaBase;
        result.fullPackageFallback = true;
    }
    if (!filepath.isEmpty())
        settle(CheckOutcome::Kind::Downloaded);
    else if (result.stoppedByUser)
        settle(CheckOutcome::Kind::Declined, QStringLiteral("download stopped"));
    else
        settle(CheckOutcome::Kind::Failed, QStringLiteral("download: ") + result.failureReason);
    emit transferFinished(url, result);
    emit downloadFinished(url, filepath);
}

Downloader *Updater::downloader()
{
    // Built on the first download only: most starts download nothing, and the window with its
    // form, fonts and network manager is a good part of what a start would otherwise pay
    // before its first check leaves.
    if (!m_downloader) {
        m_downloader = std::make_unique<Downloader>();
        m_downloader->setUserAgentString(m_userAgentString);
        m_downloader->setUseCustomInstallProcedures(m_customInstallProcedures);
        if (!m_downloadDir.isNull())
            m_downloader->setDownloadDir(m_downloadDir);
        connect(m_downloader.get(), &Downloader::downloadFinished, this,
                &Updater::relayDownloadReport);
    }
    return m_downloader.get();
}

QNetworkReply *Updater::sendRequest(int redirectRound)
{
    // The deadline covers the whole check: it starts with the first request, not with each
    // redirect round.
    if (redirectRound == 0)
        m_checkDeadline = QDeadlineTimer(m_checkDeadlineMs);
    QNetworkRequest request(QUrl(m_url, QUrl::TolerantMode));
    RedirectPolicy::apply(request);
    request.setTransferTimeout(TRANSFER_TIMEOUT_MS);
    request.setAttribute(REDIRECT_ROUND_ATTRIBUTE, redirectRound);
    if (!m_userAgentString.isEmpty())
        request.setRawHeader("User-Agent", m_userAgentString.toUtf8());
    QNetworkReply *reply = m_manager->get(request);
    // The manager is shared: only this checker's own replies reach its onReply.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReply(reply); });
    limitReply(reply);
    return reply;
}

void Updater::limitReply(QNetworkReply *reply)
{
    // The body is taken out of the reply as it arrives and the reply aborted as soon as it
    // has more than an appcast may hold, or declares more; the network layer's own buffer
    // is kept small, so what the loader holds never grows much past the limit, whatever
    // the service sends.
    reply->setReadBufferSize(READ_CHUNK_BYTES);
    const auto abortWith = [reply](const char *reason) {
        if (reply->isFinished())
            return;
        reply->setProperty(ABORT_REASON_PROPERTY, QByteArray(reason));
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, abortWith] {
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > m_maxAppcastBytes)
            abortWith(APPCAST_TOO_LARGE);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, abortWith] {
        QByteArray &body = m_replyBodies[reply];
        body += reply->read(m_maxAppcastBytes + 1 - body.size());
        if (body.size() > m_maxAppcastBytes)
            abortWith(APPCAST_TOO_LARGE);
    });
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply, [abortWith] { abortWith("更新检查超时"); });
    deadline->start(std::chrono::milliseconds(m_checkDeadline.remainingTime()));
}

void Updater::onReply(QNetworkReply *reply)
{
    if (reply == m_aheadReply) {
        if (m_ahead == Ahead::InFlight) {
            // Early: it waits for the check's turn.
            m_ahead = Ahead::Answered;
            return;
        }
        m_ahead = Ahead::None;
        m_aheadReply = nullptr;
    }
    takeAnswer(reply);
}

void Updater::takeAnswer(QNetworkReply *reply)
{
    reply->deleteLater();
    // An aborted reply (time-out, deadline, too large) is closed: it has nothing more to read.
    QByteArray body = m_replyBodies.take(reply);
    if (reply->isOpen())
        body += reply->read(m_maxAppcastBytes + 1 - body.size());

    if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().isEmpty()) {
        followRedirect(reply);
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        const QByteArray abortReason = reply->property(ABORT_REASON_PROPERTY).toByteArray();
        QString outcomeReason;
        if (!abortReason.isEmpty()) {
            qWarning() << abortReason.constData() << m_url;
            outcomeReason =
                abortReason == APPCAST_TOO_LARGE
                    ? QStringLiteral("appcast larger than %1 bytes").arg(m_maxAppcastBytes)
                    : QStringLiteral("no answer within %1 ms").arg(m_checkDeadlineMs);
        } else {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The network layer ends a request that stays silent for the transfer time-out as
            // canceled; the line says what happened instead.
            const QString reason = reply->error() == QNetworkReply::OperationCanceledError
                                       ? inactivityReason(status.isValid(), TRANSFER_TIMEOUT_MS)
                                       : reply->errorString();
            const QString answer = status.isValid() ? QStringLiteral("HTTP %1").arg(status.toInt())
                                                    : QStringLiteral("no answer");
            qWarning() << "检查失败" << reply->url().toString(QUrl::RemoveUserInfo) << answer
                       << reason;
            outcomeReason = QStringLiteral("check: %1: %2").arg(answer, reason);
        }
        endUnansweredCheck(outcomeReason);
        return;
    }
    // The last piece may have come with the end of the reply.
    if (body.size() > m_maxAppcastBytes) {
        qWarning() << APPCAST_TOO_LARGE << m_url;
        endUnansweredCheck(QStringLiteral("appcast larger than %1 bytes").arg(m_maxAppcastBytes));
        return;
    }

    if (m_customAppcast) {
        emit appcastDownloaded(m_url, body);
        emit checkingFinished(m_url);
        return;
    }

    const std::optional<AppcastEntry> entry = readAppcast(body, m_platform);
    if (!entry) {
        qWarning() << "检查失败" << reply->url().toString(QUrl::RemoveUserInfo)
                   << "unreadable appcast";
        endUnansweredCheck(QStringLiteral("unreadable appcast"));
        return;
    }
    m_openUrl = entry->openUrl;
    m_changelog = entry->changelog;
    m_downloadUrl = entry->downloadUrl;
    m_latestVersion = entry->latestVersion;
    m_signature = entry->signature;
    m_deltas = entry->deltas;
    m_checkAnswered = true;

    // Nothing is fetched for a version the ledger could not take, nor, with the vendor's key,
    // for one older than the version installed: a genuinely signed old package would bring
    // back what a later one fixed. Either way the check found nothing to install, also when
    // the module's folder is missing and the download would be forced.
    bool handedOver = false;
    if (!m_refusedVersion.isEmpty() && m_latestVersion == m_refusedVersion) {
        // Fetching it again would only repeat the refusal at every start; another version
        // from the service is fetched as usual.
        qWarning() << "不再下载已拒绝的安装包" << m_url << "版本:" << m_latestVersion
                   << "SHA-256:" << m_refusedSha256.toHex().constData();
        settle(CheckOutcome::Kind::Skipped,
               QStringLiteral("package of version %1 refused earlier").arg(m_latestVersion));
        if (m_moduleName != FORCE_MARKER)
            handedOver = setUpdateAvailable(false);
    } else if (QString reason; const char *refusal = refusalOfLatestVersion(&reason)) {
        qWarning() << refusal << m_url << "版本:" << m_latestVersion
                   << "已安装:" << m_moduleVersion;
        settle(CheckOutcome::Kind::Skipped, reason);
        if (m_moduleName != FORCE_MARKER)
            handedOver = setUpdateAvailable(false);
    } else {
        const bool newer = compare(m_latestVersion, m_moduleVersion);
        if (!newer)
            settle(CheckOutcome::Kind::UpToDate);
        handedOver = setUpdateAvailable(newer);
    }

    // A download handed over reports its own end; otherwise the check is the only report.
    if (!handedOver)
        emit downloadFinished(m_url, QString());
    emit checkingFinished(m_url);
}

const char *Updater::refusalOfLatestVersion(QString *reason) const
{
    if (!isRecordableVersion(m_latestVersion)) {
        *reason = QStringLiteral("version not recordable");
        return "拒绝无效版本";
    }
    // The checker's own order decides "older", the one that decides what is offered: a
    // version it would offer as newer is never refused here, and the vendor's tool refuses to
    // publish versions it cannot order.
    if (!m_packagePublicKey.isEmpty() && isNewerVersion(m_moduleVersion, m_latestVersion)) {
        *reason = QStringLiteral("version %1 older than the installed %2")
                      .arg(m_latestVersion, m_moduleVersion);
        return "拒绝旧版本";
    }
    return nullptr;
}

void Updater::followRedirect(QNetworkReply *reply)
{
    // Under the request's policy the network layer follows redirects itself and ends a
    // refused or endless chain with an error. A target it hands back instead is followed no
    // less carefully: relative to the address that answered (not the one the check started
    // with), never from https down to anything else, only to http(s), and only so often.
    const int round = reply->request().attribute(REDIRECT_ROUND_ATTRIBUTE).toInt();
    QString refusal;
    const QUrl target = RedirectPolicy::follow(
        reply->url(), reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(), round,
        &refusal);
    if (!target.isValid()) {
        endUnansweredCheck(QStringLiteral("check: redirect refused (%1)").arg(refusal));
        return;
    }

    m_url = target.toString();
    sendRequest(round + 1);
}

void Updater::endUnansweredCheck(const QString &reason)
{
    m_checkAnswered = false;
    settle(CheckOutcome::Kind::Failed, reason);
    // The four appcast values keep what an earlier check read.
    const bool handedOver = setUpdateAvailable(false);
    emit checkingFinished(m_url);
    if (!handedOver)
        emit downloadFinished(m_url, QString());
}

bool Updater::hasDownloadAddress() const
{
    const QUrl address(m_downloadUrl, QUrl::TolerantMode);
    return address.isValid() && isHttpScheme(address) && !address.host().isEmpty();
}

bool Updater::refuseWithoutDownloadAddress()
{
    if (hasDownloadAddress())
        return false;
    // An unanswered check has said why already; an answer without an address says it here.
    if (m_checkAnswered) {
        qWarning() << "检查失败" << m_url << "no download address";
        settle(CheckOutcome::Kind::Failed, QStringLiteral("check: no download address"));
    }
    m_checkAnswered = false;
    return true;
}

bool Updater::setUpdateAvailable(bool available)
{
    if (m_moduleName == FORCE_MARKER) {
        // Without an address there is nothing to fetch (the service could not be reached, or
        // named no package): the module stays missing and the check counts as unanswered,
        // rather than a download window that opens only to fail.
        if (refuseWithoutDownloadAddress())
            return false;
        // The module's folder is missing: fetch it whatever the versions say, and do not let
        // the user walk away from that download.
        m_mandatoryUpdate = true;
        handOverDownload();
        return true;
    }

    if (available) {
        // What Yes would fetch or open must be something this build takes; otherwise there is
        // nothing to offer, at this start or any other, until the service changes its answer.
        const QString refusal = refusalOfOffer();
        if (!refusal.isEmpty()) {
            const QString logged =
                m_url + QLatin1Char('\n') + m_latestVersion + QLatin1Char('\n') + refusal;
            if (logged != m_refusalLogged) {
                m_refusalLogged = logged;
                qWarning() << "拒绝提供更新" << m_url << "版本:" << m_latestVersion
                           << "原因:" << refusal;
            }
            settle(CheckOutcome::Kind::Skipped,
                   QStringLiteral("version %1 not offered: %2").arg(m_latestVersion, refusal));
            available = false;
        }
    }
    m_updateAvailable = available;
    if (available) {
        if (!m_notifyOnUpdate && !m_notifyOnFinish) {
            settle(CheckOutcome::Kind::Skipped,
                   QStringLiteral("version %1 not announced").arg(m_latestVersion));
            return false;
        }
        // A prompt whose Yes could fetch nothing is not shown; a web page to open needs none.
        if (m_openUrl.isEmpty() && refuseWithoutDownloadAddress())
            return false;
        return askToUpdate();
    }

    if (m_notifyOnFinish)
        showNoUpdateNotice();
    return false;
}

QString Updater::addressOpenedOnYes() const
{
    if (!m_openUrl.isEmpty())
        return m_openUrl;
    return m_downloaderEnabled ? QString() : m_downloadUrl;
}

const AppcastDelta *Updater::deltaToFetch() const
{
    // A delta only for an update the user (or the absence of a question) accepted, from
    // exactly the version the module has; a forced download is for a module that is missing
    // or unfinished, which no delta can fix.
    if (!m_deltaAllowed || m_moduleName == FORCE_MARKER)
        return nullptr;
    for (const AppcastDelta &offered : m_deltas) {
        if (offered.from == m_moduleVersion)
            return &offered;
    }
    return nullptr;
}

QString Updater::refusalOfOffer() const
{
    const QString opened = addressOpenedOnYes();
    if (!opened.isEmpty()) {
        if (!isWebAddress(QUrl(opened)))
            return QStringLiteral("the address to open is not an http or https page: %1")
                .arg(opened.left(MAX_LOGGED_ADDRESS));
        return QString();
    }
    if (m_packagePublicKey.isEmpty())
        return QString();
    // A delta whose signature may hold is worth fetching: the full package follows only when
    // it cannot be used.
    if (const AppcastDelta *delta = deltaToFetch()) {
        if (PackageSignature::signatureFormProblem(m_packagePublicKey, delta->signature).isEmpty())
            return QString();
    }
    const QString problem = PackageSignature::signatureFormProblem(m_packagePublicKey, m_signature);
    if (!problem.isEmpty())
        return problem;
    return PackageSignature::messageProblem(m_packageModuleKey, m_latestVersion);
}

bool Updater::askToUpdate()
{
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setIcon(QMessageBox::Information);

    QString informative = m_mandatoryUpdate
                              ? tr("Would you like to download the update now?<br />This is a "
                                   "mandatory update, exiting now will close the application.")
                              : tr("您确定更新到最新版本么?");
    informative += QStringLiteral("<br/><br/>");
    if (!m_changelog.isEmpty())
        informative += tr("<strong>更新日志:</strong><br/>%1").arg(m_changelog);
    box.setInformativeText(informative);

    // One pass over both values, so a "%" inside either of them is left alone.
    box.setText(QStringLiteral("<h3>") +
                tr("  %2  的 %1  版已经发布，敬请更新!").arg(m_latestVersion, m_moduleName) +
                QStringLiteral("</h3>"));
    box.setWindowTitle(QStringLiteral("拓瓦(tolvar)"));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);

    if (box.exec() != QMessageBox::Yes) {
        settle(CheckOutcome::Kind::Declined);
        if (m_mandatoryUpdate)
            QCoreApplication::quit();
        return false;
    }

    const QString opened = addressOpenedOnYes();
    if (opened.isEmpty()) {
        handOverDownload();
        return true;
    }
    // Decided before asking; checked again where the address leaves the loader.
    const QUrl address(opened);
    if (isWebAddress(address))
        QDesktopServices::openUrl(address);
    settle(CheckOutcome::Kind::Skipped, QStringLiteral("update page opened"));
    return false;
}

void Updater::showNoUpdateNotice()
{
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Close);
    box.setInformativeText(tr("No updates are available for the moment"));
    box.setText(QStringLiteral("<h3>") +
                tr("Congratulations! You are running the latest version of %1").arg(m_moduleName) +
                QStringLiteral("</h3>"));
    box.exec();
}

void Updater::handOverDownload()
{
    startPackageDownload(deltaToFetch());
}

void Updater::startPackageDownload(const AppcastDelta *delta)
{
    const QString downloadUrl = delta ? delta->downloadUrl : m_downloadUrl;
    m_deltaBase = delta ? delta->from : QString();
    if (!m_downloadClock.isValid())
        m_downloadClock.start();
    if (delta)
        qDebug() << "下载增量包" << m_url << "从" << m_deltaBase << "到" << m_latestVersion;

    Downloader *window = downloader();
    // The window reports under the checker's current address, like the checker's own signals.
    window->setUrlId(m_url);
    // Everything after the last "/"; an address ending in "/" leaves the name to the window.
    window->setFileName(downloadUrl.mid(downloadUrl.lastIndexOf(QLatin1Char('/')) + 1));
    window->setMandatoryUpdate(m_mandatoryUpdate);
    // The version is the one the launcher records once the package is installed, so a package
    // signed for another version cannot be installed under this one; a delta's signature also
    // binds the version it applies to.
    window->setPackageExpectation({m_packagePublicKey, m_packageModuleKey, m_latestVersion,
                                   delta ? delta->signature : m_signature, m_deltaBase});

    QUrl address(downloadUrl, QUrl::TolerantMode);
    // Credentials are taken literally: a "%" in a password is a percent sign, not an escape.
    if (!m_downloadUserName.isNull())
        address.setUserName(m_downloadUserName, QUrl::DecodedMode);
    if (!m_downloadPassword.isNull())
        address.setPassword(m_downloadPassword, QUrl::DecodedMode);
    window->startDownload(address);
}
