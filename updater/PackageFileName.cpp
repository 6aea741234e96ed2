#include "PackageFileName.h"

#include <QRegularExpression>

namespace PackageFileName {

QString bareName(const QString &name)
{
    const qsizetype cut =
        qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString last = name.mid(cut + 1);
    if (last == QLatin1String(".") || last == QLatin1String(".."))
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

} // namespace PackageFileName
