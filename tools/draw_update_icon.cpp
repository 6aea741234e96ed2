// Draws the download window's picture: a blue arrow pointing down onto a bar, in front of a
// light-brown folder. Run it to remake updater/icons/update.png:
//     draw-update-icon updater/icons/update.png
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextStream>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        QTextStream(stderr) << "usage: draw-update-icon <output.png>\n";
        return 2;
    }

    QImage image(96, 96, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    // Folder: the back with its tab, then the front leaf slightly lower.
    const QColor folderEdge(0x9c, 0x6b, 0x30);
    QPainterPath back;
    back.moveTo(8, 26);
    back.lineTo(8, 18);
    back.quadTo(8, 14, 12, 14);
    back.lineTo(34, 14);
    back.lineTo(40, 22);
    back.lineTo(84, 22);
    back.quadTo(88, 22, 88, 26);
    back.lineTo(88, 80);
    back.quadTo(88, 84, 84, 84);
    back.lineTo(12, 84);
    back.quadTo(8, 84, 8, 80);
    back.closeSubpath();
    painter.setPen(QPen(folderEdge, 2));
    painter.setBrush(QColor(0xd9, 0xb0, 0x78));
    painter.drawPath(back);

    QLinearGradient frontFill(0, 32, 0, 84);
    frontFill.setColorAt(0, QColor(0xf3, 0xd4, 0x9c));
    frontFill.setColorAt(1, QColor(0xe2, 0xb7, 0x74));
    painter.setBrush(frontFill);
    painter.drawRoundedRect(QRectF(8, 32, 80, 52), 4, 4);

    // Arrow: a shaft and a head pointing down onto the bar.
    const QColor arrowEdge(0x1b, 0x4f, 0x9c);
    QLinearGradient arrowFill(0, 4, 0, 70);
    arrowFill.setColorAt(0, QColor(0x6a, 0xa8, 0xf0));
    arrowFill.setColorAt(1, QColor(0x24, 0x6b, 0xd0));
    const QPolygonF arrow({{40, 4}, {56, 4}, {56, 40}, {68, 40}, {48, 64}, {28, 40}, {40, 40}});
    painter.setPen(QPen(arrowEdge, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(arrowFill);
    painter.drawPolygon(arrow);

    // The bar the arrow lands on.
    painter.setBrush(QColor(0x24, 0x6b, 0xd0));
    painter.drawRoundedRect(QRectF(26, 68, 44, 7), 3, 3);
    painter.end();

    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        QTextStream(stderr) << "cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
