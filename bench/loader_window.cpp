// The loader's window and nothing else: the same form (central widget, menu bar, status bar),
// flags, size, style sheets, and the four labels with their texts and fonts; it quits once the
// window has been painted. What a start costs before the loader has done any work of its own,
// next to the bare widget program, which quits before its window is ever painted.

#include "moduletable.h"
#include "quitafterpaint.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QRect>
#include <QStatusBar>

namespace {

struct LabelLook
{
    const char *text;
    QRect geometry;
    int pointSize;
};

const LabelLook LABELS[] = {
    {"拓瓦(tolvar) 更顺手  更安心 Loader:", QRect(10, 10, 300, 30), 10},
    {"澄岚科技有限公司出品", QRect(345, 210, 200, 30), 9},
    {VENDOR_WEB_ADDRESS, QRect(400, 205, 200, 10), 9},
    {"启动中...", QRect(180, 100, 300, 60), 16},
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setCentralWidget(new QWidget(&window));
    auto *menuBar = new QMenuBar(&window);
    menuBar->setGeometry(0, 0, 400, 17);
    window.setMenuBar(menuBar);
    window.setStatusBar(new QStatusBar(&window));
    window.setWindowFlags(Qt::FramelessWindowHint);
    window.setFixedSize(500, 250);
    window.setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    window.setStyleSheet(QStringLiteral("background-color: #0A6B8D"));
    for (const LabelLook &look : LABELS) {
        auto *label = new QLabel(&window);
        label->setGeometry(look.geometry);
        QFont font;
        font.setFamilies({QStringLiteral("Microsoft YaHei")});
        font.setPointSize(look.pointSize);
        font.setBold(true);
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("color: white;"));
        QString text = QString::fromUtf8(look.text);
        if (&look == LABELS)
            text += QLatin1String(LOADER_VERSION);
        label->setText(text);
    }
    QuitAfterPaint quitAfterPaint;
    window.installEventFilter(&quitAfterPaint);
    window.show();
    return app.exec();
}
