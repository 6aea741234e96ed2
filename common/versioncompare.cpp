/*
 * Orders two version texts by their first pattern match, numbers before label before label number,
 * and screens texts before they are recorded.
 */
#include "versioncompare.h"

#include <QRegularExpression>
#include <QRegularExpressionMatch>

namespace {

const QRegularExpression &versionPattern()
{
    // Compiled on the first comparison and shared by every later one.
    static const QRegularExpression pattern(
        QStringLiteral(R"(v?(\d+)(?:\.(\d+))?(?:\.(\d+))?(?:-([A-Za-z]+)(\d+)?)?)"));
    return pattern;
}

// A part that did not take part in the match, or does not fit in 32 bits, counts as 0.
int numericPart(const QRegularExpressionMatch &match, int group)
{
    bool ok = false;
    const int value = match.capturedView(group).toInt(&ok, 10);
    return ok ? value : 0;
}

} // namespace

bool isNewerVersion(const QString &x, const QString &y)
{
    const QRegularExpressionMatch mx = versionPattern().match(x);
    const QRegularExpressionMatch my = versionPattern().match(y);
    if (!mx.hasMatch() || !my.hasMatch())
        return false;

    // The first differing part decides, compared as a number: 1.10 beats 1.9 because 10 > 9.
    for (int group = 1; group <= 3; ++group) {
        const int px = numericPart(mx, group);
        const int py = numericPart(my, group);
        if (px != py)
            return px > py;
    }

    const QStringView labelX = mx.capturedView(4);
    const QStringView labelY = my.capturedView(4);
    // With equal numbers, exactly one label decides: 1.2.0 beats 1.2.0-beta.
    if (labelX.isEmpty() != labelY.isEmpty())
        return labelX.isEmpty();
    // A missing label number reads as 0, so beta2 beats beta, while equal texts give false.
    if (labelX == labelY)
        return numericPart(mx, 5) > numericPart(my, 5);
    // Compares by character code, so rc beats beta, but any uppercase label sorts below a
    // lowercase one.
    return labelX.compare(labelY, Qt::CaseSensitive) > 0;
}

bool isRecordableVersion(const QString &version)
{
    bool hasDigit = false;
    for (const QChar c : version) {
        if (c == QLatin1Char(',') || c.category() == QChar::Other_Control ||
            c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph)
            return false;
        // Tests the ASCII range because the pattern's \d matches no other digits.
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            hasDigit = true;
    }
    return hasDigit;
}
