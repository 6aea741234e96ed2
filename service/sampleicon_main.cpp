// tolvar-sample-icon: draws the launcher icon of the sample platform module, so the build
// makes it instead of the repository carrying a picture.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tolvar-sample-icon OUTPUT.png\n");
        return 2;
    }
    // The launcher window keeps a 90 x 90 place for the icon.
    constexpr int side = 90;
    QImage icon(side, side, QImage::Format_ARGB32_Premultiplied);
    icon.fill(Qt::transparent);
    {
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);

        QLinearGradient background(0, 0, 0, side);
        background.setColorAt(0, QColor(0x2f, 0x9e, 0x8f));
        background.setColorAt(1, QColor(0x1d, 0x4e, 0x89));
        painter.setPen(Qt::NoPen);
        painter.setBrush(background);
        painter.drawRoundedRect(QRectF(3, 3, side - 6, side - 6), 18, 18);

        // A "T" for Tolvar, with an arrow down its stem for "fetching modules".
        painter.setBrush(QColor(0xf7, 0xf4, 0xea));
        painter.drawRoundedRect(QRectF(20, 20, 50, 12), 5, 5);
        painter.drawRoundedRect(QRectF(39, 26, 12, 34), 4, 4);
        QPainterPath arrow;
        arrow.moveTo(29, 56);
        arrow.lineTo(61, 56);
        arrow.lineTo(45, 73);
        arrow.closeSubpath();
        painter.drawPath(arrow);
    }
    if (!icon.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "tolvar-sample-icon: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
