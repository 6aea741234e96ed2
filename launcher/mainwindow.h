#pragma once

#include "moduletable.h"
#include "packageinstaller.h"
#include "refusedpackages.h"
#include "runlog.h"
#include "updatetask.h"

#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QLabel;
class QLockFile;
struct InstallRecord;

namespace Ui {
class MainWindow;
}

// The launcher's frameless splash window: title, maker, web address and a status line.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    using UpdateTask = ::UpdateTask;

    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The module icon at (60, 80), scaled to fit 90 × 90; a missing or unreadable file leaves
    // the area empty.
    QLabel *createIconLabel(const QString &iconPath);
    QLabel *createIconLabel(const QPixmap &icon);
    // Shows `address` whole in `label` on the line it has always had, right-aligned inside a
    // window `windowWidth` wide when it does not fit where the line begins; only an address
    // wider than the window is shortened, with the whole of it as tooltip.
    static void placeWebAddress(QLabel *label, const QString &address, int windowWidth);

    // Module-table and file helpers; they use no window state.
    static UpdateTask *findTaskById(QList<UpdateTask> &list, const QString &id);
    static const UpdateTask *findTaskById(const QList<UpdateTask> &list, const QString &id);
    static UpdateTask *findTaskByUrl(QList<UpdateTask> &list, const QString &url);
    static const UpdateTask *findTaskByUrl(const QList<UpdateTask> &list, const QString &url);
    static bool compareVersion(const QString &a, const QString &b);
    static bool ensureDirectoryExists(const QString &path);
    static bool copyDirectoryWithIterator(const QString &source, const QString &target,
                                          bool overwrite);
    static QString readTextFileToString(const QString &path);
    static bool saveTextFile(const QString &path, const QString &text);

    // Hands one module to its update checker; the outcome arrives as a download report.
    void doTask(UpdateTask &task);

private:
    void ensureWindowBuilt();
    void buildWindow();
    void centreOnPrimaryScreen();
    void setStatusText(const QString &text);
    void runStartupSequence();
    bool takeSingleRunLock();
    void askRunningLoaderToComeForward();
    void answerLaterLoaders();
    void comeToFront();
    void keepRefreshingLock(const QString &lockPath);
    bool applicationStillRuns();
    void endWithoutRunning();
    void recordRecoveredInstalls(const QList<InstallRecord> &recovered);
    void handleStartFailureMarker();
    void seedFromShippedModules(const QString &shippedModulePath);
    bool mayInstall(const UpdateTask &row, const QString &latestVersion) const;
    void onDownloadFinished(const QString &url, const QString &filepath);
    QStringList moduleKeys() const;
    void rememberRefusal(const UpdateTask &row, PackageInstallResult result,
                         const QString &packagePath, const QString &latestVersion);
    // The run's line for the module whose report arrived, when it installed nothing.
    RunLog::ModuleLine checkLine(const QString &offered) const;
    void endRunForInstaller();
    void completeAndLaunch();
    QStringList missingModules() const;
    QStringList launchFailureReasons(const QString &systemReason) const;
    void reportLaunchFailure(const QString &program, const QString &systemReason);

    int currentIndex = 0;
    QList<UpdateTask> tasks;
    QList<UpdateTask> initialTasks;
    QList<UpdateTask> taskTemplate;
    // Packages refused for their content at an earlier start, by module.
    QList<RefusedPackage> refusedPackages;
    UpdateTask currentTask;
    // Whether a check of this run ended without an answer to act on (the service could not
    // be reached, or named nothing to fetch).
    bool checkUnanswered = false;
    // Set once an installer package has been started: the installer takes over from here.
    bool handedToInstaller = false;
    QString userDataPath;
    QString userModulePath;
    QString appDirPath;
    QLabel *statusLabel = nullptr;
    // What the status label says, also before the window is built.
    QString statusText = QStringLiteral("启动中...");
    // The platform module's icon, taken when the ledger has been read (before the start-failure
    // marker may delete its folder) and shown once the window is built.
    std::optional<QPixmap> icon;
    bool windowBuilt = false;
    QString platformKey = QLatin1String(PLATFORM_KEY);
    QString loaderVersion = QLatin1String(LOADER_VERSION);
    Ui::MainWindow *form = nullptr;
    // What support reads about this run; every module's outcome passes through here once.
    RunLog runLog;
    // Held for the whole run, so that a second loader leaves this one's folders alone.
    std::unique_ptr<QLockFile> singleRunLock;
};
