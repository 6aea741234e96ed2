#include "mainwindow.h"

#include "buildsettings.h"
#include "fileutils.h"
#include "logcategories.h"
#include "modulepipeline.h"
#include "moduletable.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QRect>
#include <QScreen>

namespace {

QLabel *makeTextLabel(QWidget *parent, const QString &objectName, const QString &text,
                      const QRect &geometry, int pointSize)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setGeometry(geometry);
    QFont font;
    font.setFamilies({QStringLiteral("Microsoft YaHei")});
    font.setPointSize(pointSize);
    font.setBold(true);
    font.setItalic(false);
    label->setFont(font);
    label->setStyleSheet(QStringLiteral("color: white;"));
    label->setText(text);
    return label;
}

} // namespace

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent)
    , pipeline(new ModulePipeline(this, this))
    , currentIndex(pipeline->currentIndex)
    , tasks(pipeline->tasks)
    , initialTasks(pipeline->initialTasks)
    , taskTemplate(pipeline->taskTemplate)
    , currentTask(pipeline->currentTask)
    , userDataPath(pipeline->userDataPath)
    , userModulePath(pipeline->userModulePath)
    , appDirPath(pipeline->appDirPath)
    , platformKey(pipeline->platformKey)
    , loaderVersion(pipeline->loaderVersion)
    , form(new Ui::MainWindow)
{
    connect(pipeline, &ModulePipeline::statusChanged, this, &MainWindow::setStatusText);
    // Read at once: a later step of the start may delete the icon's folder.
    connect(pipeline, &ModulePipeline::iconChanged, this,
            [this](const QString &path) { icon = QPixmap(path); });
    // Built while the checks are on their way, or below when the start ends before sending
    // them. Nothing is shown before the constructor returns, so the user sees the same window
    // either way.
    connect(pipeline, &ModulePipeline::checksUnderway, this, &MainWindow::ensureWindowBuilt);
    connect(pipeline, &ModulePipeline::comeForwardRequested, this, &MainWindow::comeToFront);
    pipeline->start();
    ensureWindowBuilt();
}

MainWindow::~MainWindow()
{
    delete form;
}

void MainWindow::comeToFront()
{
    // What the user waits on comes last, so it ends on top: this window, then the other
    // windows (a download), then an open question (a prompt, a credentials dialog).
    QList<QWidget *> windows;
    if (isVisible())
        windows << this;
    const QList<QWidget *> topLevels = QApplication::topLevelWidgets();
    for (QWidget *widget : topLevels) {
        const Qt::WindowType type = widget->windowType();
        if (widget != this && widget->isVisible() && type != Qt::Popup && type != Qt::ToolTip &&
            widget != QApplication::activeModalWidget())
            windows << widget;
    }
    if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
        windows << modal;
    for (QWidget *window : std::as_const(windows)) {
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
        window->raise();
    }
    if (windows.isEmpty()) {
        qCDebug(lcRun) << "另一个安装器启动, 尚无窗口可显示";
        return;
    }
    windows.last()->activateWindow();
    qCDebug(lcRun) << "另一个安装器启动, 显示到最前" << windows.last()->metaObject()->className()
                   << windows.last()->windowTitle();
}

void MainWindow::ensureWindowBuilt()
{
    if (windowBuilt)
        return;
    windowBuilt = true;
    form->setupUi(this);
    buildWindow();
    centreOnPrimaryScreen();
    if (icon)
        createIconLabel(*icon);
}

void MainWindow::setStatusText(const QString &text)
{
    statusText = text;
    if (statusLabel)
        statusLabel->setText(text);
}

void MainWindow::buildWindow()
{
    setWindowFlags(Qt::FramelessWindowHint);
    setFixedSize(500, 250);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStyleSheet(QStringLiteral("background-color: #0A6B8D"));

    // The labels are children of the window itself, placed by hand; the maker and web-address
    // labels run past the right edge and are clipped there.
    makeTextLabel(this, QStringLiteral("titleLabel"),
                  QStringLiteral("拓瓦(tolvar) 更顺手  更安心 Loader:") + loaderVersion,
                  QRect(10, 10, 300, 30), 10);
    makeTextLabel(this, QStringLiteral("makerLabel"), QStringLiteral("澄岚科技有限公司出品"),
                  QRect(345, 210, 200, 30), 9);
    placeWebAddress(makeTextLabel(this, QStringLiteral("webAddressLabel"), QString(),
                                  QRect(400, 205, 200, 10), 9),
                    BuildSettings::vendorWebAddress(), width());
    statusLabel = makeTextLabel(this, QStringLiteral("statusLabel"), statusText,
                                QRect(180, 100, 300, 60), 16);
}

void MainWindow::centreOnPrimaryScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    move(screen->availableGeometry().center() - rect().center());
}

void MainWindow::placeWebAddress(QLabel *label, const QString &address, int windowWidth)
{
    // The line starts at x 400 and is centred on y 210 as it always was; a longer address
    // moves left so that it ends this far inside the window.
    constexpr int margin = 10;
    constexpr int lineStart = 400;
    constexpr int lineCentre = 210;
    const int widest = windowWidth - 2 * margin;
    label->setText(address);
    label->setToolTip(QString());
    QSize size = label->sizeHint();
    // At least one line of the font tall: the text's bounding box can come out a pixel short of
    // the font's height (rounded apart), which clips the line in a font other than the one asked
    // for, as on a Windows without Microsoft YaHei.
    size.setHeight(qMax(size.height(), label->fontMetrics().height()));
    if (size.width() > widest) {
        label->setText(label->fontMetrics().elidedText(address, Qt::ElideMiddle, widest));
        label->setToolTip(address);
        size.setWidth(widest);
    }
    const int x = qMin(lineStart, windowWidth - margin - size.width());
    label->setGeometry(x, lineCentre - size.height() / 2, size.width(), size.height());
}

QLabel *MainWindow::createIconLabel(const QString &iconPath)
{
    return createIconLabel(QPixmap(iconPath));
}

QLabel *MainWindow::createIconLabel(const QPixmap &icon)
{
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("iconLabel"));
    // A missing icon leaves the area empty; scaling a null pixmap would only add a warning.
    if (!icon.isNull())
        label->setPixmap(icon.scaled(90, 90, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    label->setGeometry(60, 80, 90, 90);
    return label;
}

MainWindow::UpdateTask *MainWindow::findTaskById(QList<UpdateTask> &list, const QString &id)
{
    return ::findTaskById(list, id);
}

MainWindow::UpdateTask *MainWindow::findTaskByUrl(QList<UpdateTask> &list, const QString &url)
{
    return ::findTaskByUrl(list, url);
}

bool MainWindow::compareVersion(const QString &a, const QString &b)
{
    return ::compareVersion(a, b);
}

bool MainWindow::ensureDirectoryExists(const QString &path)
{
    return ::ensureDirectoryExists(path);
}

bool MainWindow::copyDirectoryWithIterator(const QString &source, const QString &target,
                                           bool overwrite)
{
    return ::copyDirectoryWithIterator(source, target, overwrite);
}

QString MainWindow::readTextFileToString(const QString &path)
{
    return ::readTextFileToString(path);
}

bool MainWindow::saveTextFile(const QString &path, const QString &text)
{
    return ::saveTextFile(path, text);
}

void MainWindow::doTask(UpdateTask &task)
{
    pipeline->doTask(task);
}

bool MainWindow::askRetryAfterFailedStarts(const QString &title, const QString &question)
{
    // The question belongs to the window, which is built for it as it would be shown.
    ensureWindowBuilt();
    return QMessageBox::question(this, title, question, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void MainWindow::tellLaunchFailed(const QString &title, const QString &message,
                                  std::function<void()> answered)
{
    // Until the message is answered the window stays as it is.
    auto *box = new QMessageBox(QMessageBox::Critical, title, message, QMessageBox::Ok, this);
    box->setTextFormat(Qt::RichText);
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [answered = std::move(answered)] { answered(); });
    box->show();
}
