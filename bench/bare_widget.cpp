// A widget program that does the least a Qt program with a window can: start, show a window
// and quit once the event loop has run.
//
//   bench_barewidget            quits on the event loop's first turn, before the window is ever
//                               painted (its paint request is still queued)
//   bench_barewidget --painted  a window shaped like the loader's (frameless, fixed size, four
//                               labels and a picture) in the default font, quitting after its
//                               first paint: the yardstick for a start whose window is drawn,
//                               as on Windows, where the platform paints a shown window at once

#include "quitafterpaint.h"

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QRect>
#include <QTimer>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    QuitAfterPaint quitAfterPaint;
    if (app.arguments().contains(QLatin1String("--painted"))) {
        window.setWindowFlags(Qt::FramelessWindowHint);
        window.setFixedSize(500, 250);
        const QRect places[] = {QRect(10, 10, 300, 30), QRect(345, 210, 150, 30),
                                QRect(10, 210, 200, 30), QRect(180, 100, 300, 60)};
        int number = 0;
        for (const QRect &place : places) {
            auto *label = new QLabel(QStringLiteral("Label %1").arg(++number), &window);
            label->setGeometry(place);
        }
        QPixmap picture(48, 48);
        picture.fill(QColor(0x0A, 0x6B, 0x8D));
        auto *pictureLabel = new QLabel(&window);
        pictureLabel->setPixmap(picture);
        pictureLabel->setGeometry(440, 10, 48, 48);
        window.installEventFilter(&quitAfterPaint);
    } else {
        window.resize(400, 300);
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    }
    window.show();
    return app.exec();
}
