/*
 * Finds where a request head ends in a buffer, then takes that head apart line by line. Both steps
 * accept a bare line feed as well as CR LF. Parsing stops at the first fault and sets `problem`,
 * while fields filled before it keep their values, so check isValid() before relying on them.
 */
#include "requesthead.h"

#include <QList>

namespace {

bool isTokenCharacter(char c)
{
    // RFC 9110 "tchar"
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text) {
        if (!isTokenCharacter(c))
            return false;
    }
    return true;
}

bool isVisibleAscii(const QByteArray &text)
{
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, the second one catches them.
        if (c <= 0x20 || c >= 0x7f)
            return false;
    }
    return true;
}

bool isFieldValue(const QByteArray &text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The unsigned byte lets values from 0x80 up pass; with a signed char they would count as
        // control characters.
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

QByteArray withoutCarriageReturn(const QByteArray &line)
{
    return line.endsWith('\r') ? line.chopped(1) : line;
}

} // namespace

qsizetype RequestHead::endOf(const QByteArray &buffer)
{
    qsizetype lineStart = 0;
    bool seenContent = false;
    for (qsizetype i = 0; i < buffer.size(); ++i) {
        if (buffer.at(i) != '\n')
            continue;
        const qsizetype length = i - lineStart;
        const bool empty = length == 0 || (length == 1 && buffer.at(lineStart) == '\r');
        // For "\r\nGET / HTTP/1.1\r\n\r\n" the first empty line is passed over and the last one
        // gives 20, the whole length.
        if (empty && seenContent)
            return i + 1;
        if (!empty)
            seenContent = true;
        lineStart = i + 1;
    }
    return -1;
}

RequestHead RequestHead::parse(const QByteArray &head)
{
    RequestHead result;
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines)
        line = withoutCarriageReturn(line);
    while (!lines.isEmpty() && lines.first().isEmpty())
        lines.removeFirst();
    // Splitting leaves empty entries after the final line feeds; kept, they would be refused below
    // as header lines without a colon.
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty()) {
        result.problem = QStringLiteral("empty request");
        return result;
    }

    result.requestLine = lines.takeFirst();
    const QList<QByteArray> parts = result.requestLine.split(' ');
    // Each single space splits, so two in a row make an empty fourth part and the request is
    // refused.
    if (parts.size() != 3) {
        result.problem = QStringLiteral("request line is not \"METHOD TARGET VERSION\"");
        return result;
    }
    result.method = parts.at(0);
    result.target = parts.at(1);
    result.version = parts.at(2);
    if (!isToken(result.method)) {
        result.problem = QStringLiteral("bad method");
        return result;
    }
    if (!result.target.startsWith('/') || !isVisibleAscii(result.target)) {
        result.problem = QStringLiteral("target is not a path");
        return result;
    }
    if (result.version != "HTTP/1.1" && result.version != "HTTP/1.0") {
        result.problem = QStringLiteral("unsupported HTTP version");
        return result;
    }

    for (const QByteArray &line : std::as_const(lines)) {
        const qsizetype colon = line.indexOf(':');
        // Zero means an empty name and -1 no colon. A blank before the colon fails isToken, as
        // does a continuation line's leading blank.
        if (colon <= 0 || !isToken(line.left(colon)) || !isFieldValue(line.mid(colon + 1))) {
            result.problem = QStringLiteral("malformed header line");
            return result;
        }
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // Names were lowercased above, so any spelling matches.
        if (name == "range" && result.range.isEmpty())
            result.range = value;
        else if (name == "if-range" && result.ifRange.isEmpty())
            result.ifRange = value;
    }
    return result;
}
