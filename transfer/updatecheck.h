#pragma once

#include "appcast.h"
#include "checkresult.h"
#include "checksettings.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QUrl;
class UpdateQuestions;

// One update-service URL's check, without a window: sends the appcast request within its
// limits, reads the answer, works out what may be done with it, asks `questions` where the
// user decides, and reports every check it starts once, through finished().
class UpdateCheck : public QObject
{
    Q_OBJECT

public:
    // Requests go through `manager`, which others may use too; it and `questions` must outlive
    // this check.
    UpdateCheck(QNetworkAccessManager *manager, UpdateQuestions *questions,
                QObject *parent = nullptr);
    ~UpdateCheck() override;

    // Starts a check with `settings`. A request sent ahead is taken instead of a new one: its
    // answer is decided with these settings, and reported from the event loop even when it
    // has come already.
    void start(const CheckSettings &settings);
    // Sends the check's request now (address, agent and limits of `settings`) and keeps its
    // answer for the next start(). While such a request is outstanding, further calls send
    // nothing.
    void sendAhead(const CheckSettings &settings);
    // Drops a request sent ahead whose check has not started: its answer is not taken and
    // nothing is reported. A check already started is left to report.
    void abandon();

    // An http(s) address with a host: what a check may download from, and what the desktop may
    // be asked to open. Any other scheme hands the service's text to whatever the desktop runs
    // for it (a file, a share, a program).
    static bool isWebAddress(const QUrl &url);

signals:
    void finished(const CheckResult &result);

private:
    // What a running check carries from one request to the next.
    struct Running
    {
        Running() = default;
        // The first request: the deadline covers the whole check, redirects included.
        explicit Running(const CheckSettings &settings)
            : settings(settings)
            , deadline(settings.checkDeadlineMs)
        {}

        CheckSettings settings;
        QDeadlineTimer deadline;
        int redirectRound = 0;
        QByteArray body;
        CheckResult::Problem abortedFor = CheckResult::Problem::None;
    };

    // The answer to a request sent ahead is decided with the settings of the check's turn.
    void decideWithSettingsOfTurn(QNetworkReply *reply, const CheckSettings &settings);
    QNetworkReply *sendRequest(Running running);
    void limitReply(QNetworkReply *reply);
    void onReply(QNetworkReply *reply);
    void takeAnswer(QNetworkReply *reply);
    void followRedirect(QNetworkReply *reply, Running running);
    void endUnanswered(const CheckSettings &settings, CheckResult result);
    void endAnswered(const CheckSettings &settings, const AppcastEntry &entry);
    void decide(const CheckSettings &settings, bool available, CheckResult &result);
    bool refuseWithoutDownloadAddress(CheckResult &result) const;
    QString refusalOfOffer(const CheckSettings &settings, const CheckResult &result) const;
    std::optional<AppcastDelta> deltaToFetch(const CheckSettings &settings) const;

    QNetworkAccessManager *manager;
    UpdateQuestions *questions;
    // Every request of a running check, with what it carries; a check leaves it when it ends,
    // so an answer is taken at most once.
    QHash<QNetworkReply *, Running> running;
    // The last appcast read: an unanswered check keeps its values.
    AppcastEntry lastAppcast;

    // A request sent ahead of the check's turn: in flight or answered before the turn came
    // (held until start), or awaited after it.
    enum class Ahead
    {
        None,
        InFlight,
        Answered,
        Awaited,
    };
    Ahead ahead = Ahead::None;
    QPointer<QNetworkReply> aheadReply;
};
