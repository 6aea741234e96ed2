#include "updatecheck.h"

#include "inactivityreason.h"
#include "packagesignature.h"
#include "redirectpolicy.h"
#include "updatequestions.h"
#include "versioncompare.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

// A check that receives nothing for this long ends as unanswered instead of waiting for ever.
constexpr int TRANSFER_TIMEOUT_MS = 10000;

// How much of an appcast body the network layer may hold before the check takes it over.
constexpr qint64 READ_CHUNK_BYTES = 64 * 1024;

// The service's text in a reason is cut to this many characters.
constexpr qsizetype MAX_LOGGED_ADDRESS = 256;

} // namespace

bool UpdateCheck::isWebAddress(const QUrl &url)
{
    return url.isValid() &&
           (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

UpdateCheck::UpdateCheck(QNetworkAccessManager *manager, UpdateQuestions *questions,
                         QObject *parent)
    : QObject(parent)
    , manager(manager)
    , questions(questions)
{
    qRegisterMetaType<CheckResult>();
}

UpdateCheck::~UpdateCheck()
{
    // A shared manager keeps running replies; none may reach a check that is gone.
    const QList<QNetworkReply *> replies = running.keys();
    for (QNetworkReply *reply : replies) {
        reply->disconnect(this);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
}

void UpdateCheck::start(const CheckSettings &settings)
{
    // A request sent ahead that is gone (its manager with it) is no answer to wait for.
    if (ahead == Ahead::InFlight && !aheadReply)
        ahead = Ahead::None;
    switch (ahead) {
    case Ahead::InFlight:
        // The answer is taken when it arrives.
        decideWithSettingsOfTurn(aheadReply, settings);
        ahead = Ahead::Awaited;
        return;
    case Ahead::Answered: {
        ahead = Ahead::None;
        const QPointer<QNetworkReply> reply = aheadReply;
        aheadReply = nullptr;
        if (reply)
            decideWithSettingsOfTurn(reply, settings);
        // Taken from the event loop, as an answer to a request sent now would be: the caller
        // finishes what it does after starting a check (the launcher logs it) before the
        // check's report reaches it.
        QMetaObject::invokeMethod(
            this,
            [this, reply, settings] {
                if (reply)
                    takeAnswer(reply);
                else
                    sendRequest(Running(settings));
            },
            Qt::QueuedConnection);
        return;
    }
    case Ahead::None:
    case Ahead::Awaited:
        break;
    }
    sendRequest(Running(settings));
}

void UpdateCheck::decideWithSettingsOfTurn(QNetworkReply *reply, const CheckSettings &settings)
{
    // The request went to the address of its own moment.
    const auto early = running.find(reply);
    if (early == running.end())
        return;
    const QString sentTo = early->settings.url;
    early->settings = settings;
    early->settings.url = sentTo;
}

void UpdateCheck::sendAhead(const CheckSettings &settings)
{
    if (ahead != Ahead::None)
        return;
    aheadReply = sendRequest(Running(settings));
    ahead = Ahead::InFlight;
}

void UpdateCheck::abandon()
{
    // An awaited request is a check whose turn has come; it reports as any check does.
    if (ahead != Ahead::InFlight && ahead != Ahead::Answered)
        return;
    if (QNetworkReply *reply = aheadReply) {
        reply->disconnect(this);
        running.remove(reply);
        if (!reply->isFinished())
            reply->abort();
        reply->deleteLater();
    }
    ahead = Ahead::None;
    aheadReply = nullptr;
}

QNetworkReply *UpdateCheck::sendRequest(Running check)
{
    QNetworkRequest request(QUrl(check.settings.url, QUrl::TolerantMode));
    RedirectPolicy::apply(request);
    request.setTransferTimeout(TRANSFER_TIMEOUT_MS);
    if (!check.settings.userAgentString.isEmpty())
        request.setRawHeader("User-Agent", check.settings.userAgentString.toUtf8());
    QNetworkReply *reply = manager->get(request);
    check.body.clear();
    check.abortedFor = CheckResult::Problem::None;
    running.insert(reply, check);
    // The manager is shared: only this check's own replies reach it.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReply(reply); });
    limitReply(reply);
    return reply;
}

void UpdateCheck::limitReply(QNetworkReply *reply)
{
    // The body is taken out of the reply as it arrives and the reply aborted as soon as it
    // has more than an appcast may hold, or declares more; the network layer's own buffer
    // is kept small, so what the loader holds never grows much past the limit, whatever
    // the service sends.
    reply->setReadBufferSize(READ_CHUNK_BYTES);
    // Aborting finishes the reply at once, and the answer is taken then: nothing of the
    // running check is touched after it.
    const auto abortWith = [this, reply](CheckResult::Problem problem) {
        const auto check = running.find(reply);
        if (reply->isFinished() || check == running.end())
            return;
        check->abortedFor = problem;
        reply->abort();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, abortWith] {
        const auto check = running.constFind(reply);
        if (check == running.cend())
            return;
        if (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() >
            check->settings.maxAppcastBytes)
            abortWith(CheckResult::Problem::TooLarge);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, abortWith] {
        const auto check = running.find(reply);
        if (check == running.end())
            return;
        const qint64 limit = check->settings.maxAppcastBytes;
        QByteArray &body = check->body;
        body += reply->read(limit + 1 - body.size());
        if (body.size() > limit)
            abortWith(CheckResult::Problem::TooLarge);
    });
    auto *deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, reply,
            [abortWith] { abortWith(CheckResult::Problem::TimedOut); });
    deadline->start(std::chrono::milliseconds(running.value(reply).deadline.remainingTime()));
}

void UpdateCheck::onReply(QNetworkReply *reply)
{
    if (reply == aheadReply) {
        if (ahead == Ahead::InFlight) {
            // Early: it waits for the check's turn.
            ahead = Ahead::Answered;
            return;
        }
        ahead = Ahead::None;
        aheadReply = nullptr;
    }
    takeAnswer(reply);
}

void UpdateCheck::takeAnswer(QNetworkReply *reply)
{
    reply->deleteLater();
    const auto found = running.find(reply);
    if (found == running.end())
        return;
    // A check leaves the table with its answer: whatever else the reply does, it reports once.
    Running check = *found;
    running.erase(found);
    const CheckSettings &settings = check.settings;
    const qint64 limit = settings.maxAppcastBytes;
    // An aborted reply (time-out, deadline, too large) is closed: it has nothing more to read.
    QByteArray body = check.body;
    if (reply->isOpen())
        body += reply->read(limit + 1 - body.size());

    if (!reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl().isEmpty()) {
        followRedirect(reply, check);
        return;
    }

    CheckResult unanswered;
    unanswered.url = settings.url;
    if (reply->error() != QNetworkReply::NoError) {
        if (check.abortedFor == CheckResult::Problem::TooLarge) {
            unanswered.problem = CheckResult::Problem::TooLarge;
            unanswered.reason = QStringLiteral("appcast larger than %1 bytes").arg(limit);
        } else if (check.abortedFor == CheckResult::Problem::TimedOut) {
            unanswered.problem = CheckResult::Problem::TimedOut;
            unanswered.reason =
                QStringLiteral("no answer within %1 ms").arg(settings.checkDeadlineMs);
        } else {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            unanswered.problem = CheckResult::Problem::NoAnswer;
            unanswered.failedAddress = reply->url().toString(QUrl::RemoveUserInfo);
            unanswered.statusText = status.isValid() ? QStringLiteral("HTTP %1").arg(status.toInt())
                                                     : QStringLiteral("no answer");
            // The line says what happened instead of the network layer's "canceled".
            unanswered.detail = reply->error() == QNetworkReply::OperationCanceledError
                                    ? inactivityReason(status.isValid(), TRANSFER_TIMEOUT_MS)
                                    : reply->errorString();
            unanswered.reason =
                QStringLiteral("check: %1: %2").arg(unanswered.statusText, unanswered.detail);
        }
        endUnanswered(settings, unanswered);
        return;
    }
    // The last piece may have come with the end of the reply.
    if (body.size() > limit) {
        unanswered.problem = CheckResult::Problem::TooLarge;
        unanswered.reason = QStringLiteral("appcast larger than %1 bytes").arg(limit);
        endUnanswered(settings, unanswered);
        return;
    }

    if (settings.customAppcast) {
        CheckResult result;
        result.url = settings.url;
        result.customAppcast = true;
        result.body = body;
        result.appcast = lastAppcast;
        emit finished(result);
        return;
    }

    const std::optional<AppcastEntry> entry = readAppcast(body, settings.platformKey);
    if (!entry) {
        unanswered.problem = CheckResult::Problem::UnreadableAppcast;
        unanswered.failedAddress = reply->url().toString(QUrl::RemoveUserInfo);
        unanswered.reason = QStringLiteral("unreadable appcast");
        endUnanswered(settings, unanswered);
        return;
    }
    endAnswered(settings, *entry);
}

void UpdateCheck::followRedirect(QNetworkReply *reply, Running check)
{
    // Under the request's policy the network layer follows redirects itself and ends a
    // refused or endless chain with an error. A target it hands back instead is followed no
    // less carefully: relative to the address that answered (not the one the check started
    // with), never from https down to anything else, only to http(s), and only so often.
    QString refusal;
    const QUrl target = RedirectPolicy::follow(
        reply->url(), reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl(),
        check.redirectRound, &refusal);
    if (!target.isValid()) {
        CheckResult unanswered;
        unanswered.url = check.settings.url;
        unanswered.problem = CheckResult::Problem::RedirectRefused;
        unanswered.reason = QStringLiteral("check: redirect refused (%1)").arg(refusal);
        endUnanswered(check.settings, unanswered);
        return;
    }
    check.settings.url = target.toString();
    ++check.redirectRound;
    sendRequest(check);
}

void UpdateCheck::endUnanswered(const CheckSettings &settings, CheckResult result)
{
    // The appcast values stay what an earlier check read.
    result.appcast = lastAppcast;
    result.answered = false;
    result.outcome = CheckOutcome::Kind::Failed;
    decide(settings, false, result);
    emit finished(result);
}

void UpdateCheck::endAnswered(const CheckSettings &settings, const AppcastEntry &entry)
{
    lastAppcast = entry;
    CheckResult result;
    result.url = settings.url;
    result.appcast = entry;
    result.appcastRead = true;
    result.answered = true;
    const bool forced = settings.moduleName == QLatin1String(CheckSettings::FORCE_MARKER);
    const QString &latest = entry.latestVersion;

    // Nothing is fetched for a version the ledger could not take, nor, with the vendor's key,
    // for one older than the version installed: a genuinely signed old package would bring
    // back what a later one fixed. Either way the check found nothing to install, also when
    // the module's folder is missing and the download would be forced.
    if (!settings.refusedVersion.isEmpty() && latest == settings.refusedVersion) {
        // Fetching it again would only repeat the refusal at every start; another version
        // from the service is fetched as usual.
        result.problem = CheckResult::Problem::RefusedPackage;
        result.outcome = CheckOutcome::Kind::Skipped;
        result.reason = QStringLiteral("package of version %1 refused earlier").arg(latest);
        result.forced = forced;
        if (!forced)
            decide(settings, false, result);
    } else if (!isRecordableVersion(latest)) {
        result.problem = CheckResult::Problem::InvalidVersion;
        result.outcome = CheckOutcome::Kind::Skipped;
        result.reason = QStringLiteral("version not recordable");
        result.forced = forced;
        if (!forced)
            decide(settings, false, result);
    } else if (!settings.packagePublicKey.isEmpty() &&
               isNewerVersion(settings.moduleVersion, latest)) {
        // The check's own order decides "older", the one that decides what is offered: a
        // version it would offer as newer is never refused here, and the vendor's tool refuses
        // to publish versions it cannot order.
        result.problem = CheckResult::Problem::OlderVersion;
        result.outcome = CheckOutcome::Kind::Skipped;
        result.reason = QStringLiteral("version %1 older than the installed %2")
                            .arg(latest, settings.moduleVersion);
        result.forced = forced;
        if (!forced)
            decide(settings, false, result);
    } else {
        const bool newer = isNewerVersion(latest, settings.moduleVersion);
        if (!newer)
            result.outcome = CheckOutcome::Kind::UpToDate;
        decide(settings, newer, result);
    }
    emit finished(result);
}

bool UpdateCheck::refuseWithoutDownloadAddress(CheckResult &result) const
{
    if (isWebAddress(QUrl(result.appcast.downloadUrl, QUrl::TolerantMode)))
        return false;
    // An unanswered check has said why already; an answer without an address says it here.
    if (result.answered) {
        result.problem = CheckResult::Problem::NoDownloadAddress;
        result.outcome = CheckOutcome::Kind::Failed;
        result.reason = QStringLiteral("check: no download address");
    }
    result.answered = false;
    return true;
}

void UpdateCheck::decide(const CheckSettings &settings, bool available, CheckResult &result)
{
    result.mandatory = settings.mandatoryUpdate;
    if (settings.moduleName == QLatin1String(CheckSettings::FORCE_MARKER)) {
        result.forced = true;
        // Without an address there is nothing to fetch (the service could not be reached, or
        // named no package): the module stays missing and the check counts as unanswered,
        // rather than a download window that opens only to fail.
        if (refuseWithoutDownloadAddress(result))
            return;
        // The module's folder is missing: fetch it whatever the versions say, and do not let
        // the user walk away from that download.
        result.mandatory = true;
        result.decision = CheckResult::Decision::ForceDownload;
        return;
    }

    const AppcastEntry &appcast = result.appcast;
    if (available) {
        result.addressOpenedOnYes = !appcast.openUrl.isEmpty()   ? appcast.openUrl
                                    : settings.downloaderEnabled ? QString()
                                                                 : appcast.downloadUrl;
        // What Yes would fetch or open must be something this build takes; otherwise there is
        // nothing to offer, at this start or any other, until the service changes its answer.
        const QString refusal = refusalOfOffer(settings, result);
        if (!refusal.isEmpty()) {
            result.problem = CheckResult::Problem::OfferRefused;
            result.detail = refusal;
            result.outcome = CheckOutcome::Kind::Skipped;
            result.reason =
                QStringLiteral("version %1 not offered: %2").arg(appcast.latestVersion, refusal);
            result.addressOpenedOnYes.clear();
            available = false;
        }
    }
    result.updateAvailable = available;
    if (!available) {
        if (settings.notifyOnFinish)
            questions->showNoUpdateNotice(settings.moduleName);
        return;
    }
    if (!settings.notifyOnUpdate && !settings.notifyOnFinish) {
        result.outcome = CheckOutcome::Kind::Skipped;
        result.reason = QStringLiteral("version %1 not announced").arg(appcast.latestVersion);
        return;
    }
    // A prompt whose Yes could fetch nothing is not shown; a web page to open needs none.
    if (appcast.openUrl.isEmpty() && refuseWithoutDownloadAddress(result))
        return;

    result.decision = CheckResult::Decision::Ask;
    result.accepted = questions->askToUpdate(settings.moduleName, appcast.latestVersion,
                                             appcast.changelog, settings.mandatoryUpdate);
    if (!result.accepted) {
        result.outcome = CheckOutcome::Kind::Declined;
        result.reason.clear();
    } else if (!result.addressOpenedOnYes.isEmpty()) {
        result.outcome = CheckOutcome::Kind::Skipped;
        result.reason = QStringLiteral("update page opened");
    } else {
        result.delta = deltaToFetch(settings);
    }
}

std::optional<AppcastDelta> UpdateCheck::deltaToFetch(const CheckSettings &settings) const
{
    // A delta only for an update the user (or the absence of a question) accepted, from
    // exactly the version the module has; a forced download is for a module that is missing
    // or unfinished, which no delta can fix.
    if (!settings.deltaAllowed || settings.moduleName == QLatin1String(CheckSettings::FORCE_MARKER))
        return std::nullopt;
    for (const AppcastDelta &offered : lastAppcast.deltas) {
        if (offered.from == settings.moduleVersion)
            return offered;
    }
    return std::nullopt;
}

QString UpdateCheck::refusalOfOffer(const CheckSettings &settings, const CheckResult &result) const
{
    const QString &opened = result.addressOpenedOnYes;
    if (!opened.isEmpty()) {
        if (!isWebAddress(QUrl(opened)))
            return QStringLiteral("the address to open is not an http or https page: %1")
                .arg(opened.left(MAX_LOGGED_ADDRESS));
        return QString();
    }
    if (settings.packagePublicKey.isEmpty())
        return QString();
    // A delta whose signature may hold is worth fetching: the full package follows only when
    // it cannot be used.
    if (const std::optional<AppcastDelta> delta = deltaToFetch(settings)) {
        if (PackageSignature::signatureFormProblem(settings.packagePublicKey, delta->signature)
                .isEmpty())
            return QString();
    }
    const QString problem =
        PackageSignature::signatureFormProblem(settings.packagePublicKey, result.appcast.signature);
    if (!problem.isEmpty())
        return problem;
    return PackageSignature::messageProblem(settings.packageModuleKey,
                                            result.appcast.latestVersion);
}
