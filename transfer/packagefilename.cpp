#include "packagefilename.h"

#include "entryname.h"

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
    return !trimmed.isEmpty() && !isWindowsDeviceName(trimmed);
}

} // namespace

QString bareName(const QString &name)
{
    const qsizetype cut =
        qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    QString last = name.mid(cut + 1);
    // The file system ends a name at a zero character, so the file written would not be the
    // file reported.
    if (last == QLatin1String(".") || last == QLatin1String("..") || last.contains(QChar(0)) ||
        !isFileNameOnWindows(last))
        return QString();
    // What is left names a file, only not in a way Windows can write: an address's query
    // ("get?name=ui.zip"), a quotation mark, a control character. Such characters become "_"
    // and trailing dots and spaces go, as a browser saves it; the kind after the last dot stays.
    for (QChar &c : last) {
        if (isWindowsReservedCharacter(c))
            c = QLatin1Char('_');
    }
    while (last.endsWith(QLatin1Char('.')) || last.endsWith(QLatin1Char(' ')))
        last.chop(1);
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
