#pragma once

#include "pipelineprompts.h"
#include "updatetask.h"

#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QString>

#include <optional>

class ModulePipeline;
class QLabel;

namespace Ui {
class MainWindow;
}

// The launcher's frameless splash window: title, maker, web address and a status line. It shows
// what its module pipeline, which it owns and starts, does; the pipeline's state is the window's
// under the same names.
class MainWindow : public QMainWindow, private PipelinePrompts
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
    static UpdateTask *findTaskByUrl(QList<UpdateTask> &list, const QString &url);
    static bool compareVersion(const QString &a, const QString &b);
    static bool ensureDirectoryExists(const QString &path);
    static bool copyDirectoryWithIterator(const QString &source, const QString &target,
                                          bool overwrite);
    static QString readTextFileToString(const QString &path);
    static bool saveTextFile(const QString &path, const QString &text);

    // Hands one module to its update checker (see ModulePipeline::doTask).
    void doTask(UpdateTask &task);

private:
    bool askRetryAfterFailedStarts(const QString &title, const QString &question) override;
    void tellLaunchFailed(const QString &title, const QString &message,
                          std::function<void()> answered) override;
    void ensureWindowBuilt();
    void buildWindow();
    void centreOnPrimaryScreen();
    void setStatusText(const QString &text);
    void comeToFront();

    // First: the members below refer into it.
    ModulePipeline *pipeline;
    int &currentIndex;
    QList<UpdateTask> &tasks;
    QList<UpdateTask> &initialTasks;
    QList<UpdateTask> &taskTemplate;
    UpdateTask &currentTask;
    QString &userDataPath;
    QString &userModulePath;
    QString &appDirPath;
    QLabel *statusLabel = nullptr;
    QString &platformKey;
    QString &loaderVersion;
    Ui::MainWindow *form = nullptr;
    // What the status label says, also before the window is built.
    QString statusText = QStringLiteral("启动中...");
    // The platform module's icon, taken when the pipeline names it and shown once the window
    // is built.
    std::optional<QPixmap> icon;
    bool windowBuilt = false;
};
