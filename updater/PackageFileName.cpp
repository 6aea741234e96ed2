#include "PackageFileName.h"

#include <QRegularExpression>

namespace PackageFileName {

namespace {

// The loader's users run it on Windows, which reads some names as something other than a file
// in the folder: a colon names a drive ("C:x.zip" lies in drive C's current folder, not in
// ours) or a stream, trailing dots and spaces are dropped (so "..." and ". ." name the folder
// itself), and a reserved device name opens the device whatever extension follows.
bool isFileNameOnWindows(const QString &name)
{
    if (name.contains(QLatin1Char(':')))
        return false;
    QString trimmed = name;
    while (trimmed.endsWith(QLatin1Char('.')) || trimmed.endsWith(QLatin1Char(' ')))
        trimmed.chop(1);
    if (trimmed.isEmpty())
        return false;
    static const QRegularExpression device(
        QStringLiteral(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    return !device.match(trimmed).hasMatch();
}

} // namespace

QString bareName(const QString &name)
{
    const qsizetype cut =
        qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(cut + 1);
    // The file system ends a name at a zero character, so the file written would not be the
    // file reported.
    if (last == QLatin1String(".") || last == QLatin1String("..") || last.contains(QChar(0)) ||
        !isFileNameOnWindows(last))
        return QString();
    return last;
}

QString fromContentDisposition(const QByteArray &value)
{
    QByteArray decoded = QByteArray::fromPercentEncoding(value, '%');
    const qsizetype zero = decoded.indexOf('\0');
    if (zero >= 0)
        decoded.truncate(zero);
    const QString text = QString::fromUtf8(decoded);

    static const QRegularExpression parameter(QStringLiteral(R"re(filename\s*=\s*"?([^";]+)"?)re"));
    const QRegularExpressionMatch match = parameter.match(text);
    if (!match.hasMatch())
        return QString();
    return bareName(match.captured(1).trimmed());
}

QString numbered(const QString &name, int n)
{
    if (n == 0)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString tag = QStringLiteral(" (%1)").arg(n);
    // A leading dot starts a hidden name, not an extension.
    if (dot <= 0)
        return name + tag;
    return name.left(dot) + tag + name.mid(dot);
}

} // namespace PackageFileName
