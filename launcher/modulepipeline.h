#pragma once

#include "attempt.h"
#include "checkoutcome.h"
#include "projectvalues.h"
#include "refusedpackages.h"
#include "runlog.h"
#include "transferresult.h"
#include "updatetask.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class PipelinePrompts;
class QLockFile;
struct InstallRecord;

// The loader's start-up and its walk through the modules, without a window: it prepares the
// folders, builds the module table and applies the ledger, deals with the start-failure marker,
// seeds shipped modules, hands each module in table order to its update checker, installs what
// each check's report brings, and at the end records the versions and starts the application.
// What the user should see comes out as signals; what it asks goes to `prompts`.
class ModulePipeline : public QObject
{
    Q_OBJECT

public:
    // `prompts` must outlive the pipeline.
    explicit ModulePipeline(PipelinePrompts *prompts, QObject *parent = nullptr);
    ~ModulePipeline() override;

    // Runs the start-up sequence once: it ends with the first module's check on its way, or
    // earlier when this start is not to run the pipeline (see the statuses it leaves).
    void start();
    // Hands one module to its update checker; the outcome arrives as a download report.
    void doTask(UpdateTask &task);

    // The run's state, read and written by the start-up sequence and the handler of each
    // module's report; the launcher window shows it under the same names.
    int currentIndex = 0;
    UpdateTaskList tasks;
    UpdateTaskList initialTasks;
    UpdateTaskList taskTemplate;
    UpdateTask currentTask;
    QString userDataPath;
    QString userModulePath;
    QString appDirPath;
    QString platformKey = QLatin1String(PLATFORM_KEY);
    QString loaderVersion = QLatin1String(LOADER_VERSION);

signals:
    // The status line's new text.
    void statusChanged(const QString &text);
    // The launcher icon to show, taken now: a later step of the start may delete its folder.
    void iconChanged(const QString &path);
    // Every module's check has left; what the user is to see can be made while they travel.
    void checksUnderway();
    // A later start of the loader asks this one to show itself.
    void comeForwardRequested();

private:
    // How the install of one reported package went, for the handler.
    struct Installation
    {
        enum class Outcome
        {
            Installed,
            NotInstalled,
            // A delta that cannot be used; the full package is to be fetched in its place.
            DeltaUnusable,
            // An installer package was started and takes over the run.
            HandedToInstaller,
        };
        Outcome outcome = Outcome::NotInstalled;
        QString kind;   // installed: "full", "delta" or "installer"
        QString reason; // not installed: why, in English
    };

    void setStatusText(const QString &text);
    Attempt prepareUserFolders();
    bool takeSingleRunLock();
    void askRunningLoaderToComeForward();
    void answerLaterLoaders();
    void keepRefreshingLock(const QString &lockPath);
    bool applicationStillRuns();
    void endWithoutRunning();
    Attempt recordRecoveredInstalls(const QList<InstallRecord> &recovered);
    void handleStartFailureMarker();
    void seedFromShippedModules(const QString &shippedModulePath);
    bool mayInstall(const UpdateTask &row, const QString &latestVersion) const;
    void onTransferFinished(const QString &url, const TransferResult &result);
    void onCheckSettled(const QString &url, const CheckOutcome &outcome);
    void onDownloadFinished(const QString &url, const QString &filepath);
    // Every call into the installers: the package at `filepath`, as `transfer` describes it.
    Installation install(UpdateTask &row, const QString &filepath, const QString &latestVersion,
                         const TransferResult &transfer);
    QStringList moduleKeys() const;
    Attempt rememberRefusal(const UpdateTask &row, bool installed, bool refusedForContent,
                            const QString &packagePath, const QString &latestVersion);
    // The run's line for the module whose report arrived, when its package was installed.
    RunLog::ModuleLine installedLine(const QString &kind, const QString &from,
                                     const QString &version, qint64 bytes, qint64 ms) const;
    void endRunForInstaller();
    void completeAndLaunch();
    QStringList missingModules() const;
    QStringList launchFailureReasons(const QString &systemReason) const;
    void reportLaunchFailure(const QString &program, const QString &systemReason);

    PipelinePrompts *prompts = nullptr;
    // Packages refused for their content at an earlier start, by module.
    QList<RefusedPackage> refusedPackages;
    // What each handed-over download came to, by the address it reports under, until its
    // download report arrives (just after).
    QHash<QString, TransferResult> transfers;
    // What each check came to, from just before its report.
    QHash<QString, CheckOutcome> outcomes;
    // Whether a check of this run ended without an answer to act on (the service could not
    // be reached, or named nothing to fetch).
    bool checkUnanswered = false;
    // Set once an installer package has been started: the installer takes over from here.
    bool handedToInstaller = false;
    // What support reads about this run; every module's outcome passes through here once.
    RunLog runLog;
    // Held for the whole run, so that a second loader leaves this one's folders alone.
    std::unique_ptr<QLockFile> singleRunLock;
};
