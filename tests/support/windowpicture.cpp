#include "windowpicture.h"

#include <QRect>

namespace {

const QRgb BACKGROUND = 0x0A6B8D;

// Text is drawn white on the background; its anti-aliased edges lie anywhere in between.
bool isText(QRgb pixel, int tolerance)
{
    return qAbs(qRed(pixel) - qRed(BACKGROUND)) > tolerance ||
           qAbs(qGreen(pixel) - qGreen(BACKGROUND)) > tolerance ||
           qAbs(qBlue(pixel) - qBlue(BACKGROUND)) > tolerance;
}

QString firstText(const QImage &image, const QRect &area, int tolerance)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (isText(image.pixel(x, y), tolerance))
                return QStringLiteral("(%1, %2)").arg(x).arg(y);
        }
    }
    return QString();
}

} // namespace

QString webAddressProblem(const QImage &launcherWindow)
{
    if (launcherWindow.size() != QSize(500, 250))
        return QStringLiteral("the picture is not the 500 × 250 window");
    // The maker's line and the address's share the bottom right corner; nothing but the
    // address reaches that far right.
    const QRect edge(493, 190, 7, 60);
    const QString atEdge = firstText(launcherWindow, edge, 24);
    if (!atEdge.isEmpty())
        return QStringLiteral("text at the window's right edge: %1").arg(atEdge);
    if (firstText(launcherWindow, QRect(250, 196, 243, 20), 150).isEmpty())
        return QStringLiteral("no address on its line");
    return QString();
}
