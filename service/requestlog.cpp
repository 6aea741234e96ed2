/*
 * Builds one access log line, running the client's request line through a helper that cuts it
 * short and escapes it.
 */
#include "requestlog.h"

namespace {

constexpr qsizetype LONGEST_LOGGED_LINE = 512;

QByteArray escaped(const QByteArray &text)
{
    QByteArray result;
    // The cut comes before escaping, so 512 bytes can grow to 2048 when each becomes "\xNN".
    const QByteArray shown = text.left(LONGEST_LOGGED_LINE);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            result += '\\';
            result += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Padding keeps two digits: a tab is written as \x09, not \x9.
            result += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
        } else {
            result += c;
        }
    }
    if (text.size() > shown.size())
        result += "...";
    return result;
}

} // namespace

QByteArray requestLogLine(const QDateTime &when, const QString &peer, const QByteArray &requestLine,
                          int status, qint64 bodyBytes)
{
    return when.toUTC().toString(Qt::ISODateWithMs).toUtf8() + ' ' + peer.toUtf8() + " \"" +
           escaped(requestLine) + "\" " + QByteArray::number(status) + ' ' +
           QByteArray::number(bodyBytes) + '\n';
}
