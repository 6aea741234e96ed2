#include "mainwindow.h"

#include "buildsettings.h"
#include "fileutils.h"
#include "moduletable.h"
#include "ui_mainwindow.h"

#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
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
    , form(new Ui::MainWindow)
{
    form->setupUi(this);
    buildWindow();
    centreOnPrimaryScreen();
}

MainWindow::~MainWindow()
{
    delete form;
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
    makeTextLabel(this, QStringLiteral("webAddressLabel"), BuildSettings::vendorWebAddress(),
                  QRect(400, 205, 200, 10), 9);
    statusLabel = makeTextLabel(this, QStringLiteral("statusLabel"), QStringLiteral("启动中..."),
                                QRect(180, 100, 300, 60), 16);
}

void MainWindow::centreOnPrimaryScreen()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    move(screen->availableGeometry().center() - rect().center());
}

QLabel *MainWindow::createIconLabel(const QString &iconPath)
{
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("iconLabel"));
    const QPixmap icon(iconPath);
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

const MainWindow::UpdateTask *MainWindow::findTaskById(const QList<UpdateTask> &list,
                                                       const QString &id)
{
    return ::findTaskById(list, id);
}

MainWindow::UpdateTask *MainWindow::findTaskByUrl(QList<UpdateTask> &list, const QString &url)
{
    return ::findTaskByUrl(list, url);
}

const MainWindow::UpdateTask *MainWindow::findTaskByUrl(const QList<UpdateTask> &list,
                                                        const QString &url)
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
