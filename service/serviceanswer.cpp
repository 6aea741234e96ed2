#include "serviceanswer.h"

#include "publishedlayout.h"
#include "requesthead.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

namespace {

QByteArray httpDate(const QDateTime &time)
{
    return QLocale::c()
               .toString(time.toUTC(), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss"))
               .toLatin1() +
           " GMT";
}

// nginx's form: the size and the modification time in hexadecimal. A file published anew
// gets a new one, so a client continuing a download notices.
QByteArray entityTag(const QFileInfo &info)
{
    return '"' + QByteArray::number(info.lastModified().toSecsSinceEpoch(), 16) + '-' +
           QByteArray::number(info.size(), 16) + '"';
}

// One "bytes=FIRST-LAST", "bytes=FIRST-" or "bytes=-SUFFIX" range of a file of `size` bytes.
// Returns false when the header is not one such range (it is then ignored and the whole file
// is sent); `*satisfiable` says whether the range overlaps the file at all.
bool parseRange(const QByteArray &header, qint64 size, qint64 *first, qint64 *last,
                bool *satisfiable)
{
    static const QRegularExpression pattern(QStringLiteral(R"(^bytes\s*=\s*(\d*)-(\d*)\s*$)"));
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(header));
    if (!match.hasMatch() || (match.captured(1).isEmpty() && match.captured(2).isEmpty()))
        return false;
    bool ok = true;
    if (match.captured(1).isEmpty()) {
        const qint64 suffix = match.captured(2).toLongLong(&ok);
        if (!ok)
            return false;
        *satisfiable = suffix > 0 && size > 0;
        *first = qMax<qint64>(0, size - suffix);
        *last = size - 1;
        return true;
    }
    *first = match.captured(1).toLongLong(&ok);
    if (!ok)
        return false;
    *last = size - 1;
    if (!match.captured(2).isEmpty()) {
        *last = match.captured(2).toLongLong(&ok);
        if (!ok || *last < *first)
            return false;
        *last = qMin(*last, size - 1);
    }
    *satisfiable = *first < size;
    return true;
}

ServiceAnswer fileAnswer(const QString &root, const QString &path, const QByteArray &contentType,
                         bool asAttachment, const RequestHead &head)
{
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        return ServiceAnswer::error(404);
    // A link inside the folder may point anywhere; only what really lies inside is served.
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty() ||
        !info.canonicalFilePath().startsWith(canonicalRoot + QLatin1Char('/')))
        return ServiceAnswer::error(404);

    ServiceAnswer answer;
    answer.status = 200;
    answer.filePath = path;
    answer.addHeader("Content-Type", contentType);
    const QByteArray tag = entityTag(info);
    const QByteArray modified = httpDate(info.lastModified());
    answer.addHeader("Accept-Ranges", "bytes");
    answer.addHeader("ETag", tag);
    answer.addHeader("Last-Modified", modified);
    // If-Range names the version the client holds part of; for another one it gets all.
    const bool sameVersion =
        head.ifRange.isEmpty() || head.ifRange == tag || head.ifRange == modified;
    qint64 first = 0;
    qint64 last = 0;
    bool satisfiable = false;
    if (!head.range.isEmpty() && sameVersion &&
        parseRange(head.range, info.size(), &first, &last, &satisfiable)) {
        if (!satisfiable) {
            ServiceAnswer refused = ServiceAnswer::error(416);
            refused.addHeader("Content-Range", "bytes */" + QByteArray::number(info.size()));
            return refused;
        }
        answer.status = 206;
        answer.offset = first;
        answer.length = last - first + 1;
        answer.addHeader("Content-Range", "bytes " + QByteArray::number(first) + '-' +
                                              QByteArray::number(last) + '/' +
                                              QByteArray::number(info.size()));
    }
    if (asAttachment) {
        // The loader decodes "%" escapes in the whole header before it looks for the name, and
        // the name then ends at the first quote or semicolon and loses surrounding blanks. A
        // name it would read wrongly is not sent at all: the loader then keeps the name from
        // the download address, which is right.
        const QString name = info.fileName();
        if (!name.contains(QLatin1Char(';')) && !name.contains(QLatin1Char('"')) &&
            name.trimmed() == name) {
            answer.addHeader("Content-Disposition", "attachment; filename=\"" +
                                                        name.toUtf8().toPercentEncoding("+") + '"');
        }
    } else {
        // Appcasts change with every publication; a cache between loader and service must ask.
        answer.addHeader("Cache-Control", "no-cache");
    }
    return answer;
}

ServiceAnswer appcastAnswer(const QString &root, const QByteArray &query, const RequestHead &head)
{
    QList<QByteArray> libs;
    for (const QByteArray &item : query.split('&')) {
        const qsizetype equals = item.indexOf('=');
        const QByteArray name = equals < 0 ? item : item.first(equals);
        if (QByteArray::fromPercentEncoding(name) == "lib")
            libs << (equals < 0 ? QByteArray()
                                : QByteArray::fromPercentEncoding(item.mid(equals + 1)));
    }
    static const QRegularExpression keyPattern(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (libs.size() != 1 || !keyPattern.match(QString::fromLatin1(libs.first())).hasMatch())
        return ServiceAnswer::error(400);
    return fileAnswer(root, PublishedLayout::appcastPath(root, QString::fromLatin1(libs.first())),
                      "application/json; charset=utf-8", false, head);
}

} // namespace

ServiceAnswer ServiceAnswer::forRequest(const QString &root, const RequestHead &head)
{
    if (!head.isValid())
        return error(400);
    if (head.method != "GET" && head.method != "HEAD") {
        ServiceAnswer answer = error(405);
        answer.addHeader("Allow", "GET, HEAD");
        return answer;
    }

    const qsizetype questionMark = head.target.indexOf('?');
    const QByteArray rawPath = questionMark < 0 ? head.target : head.target.first(questionMark);
    const QByteArray query = questionMark < 0 ? QByteArray() : head.target.mid(questionMark + 1);

    const QByteArray decoded = QByteArray::fromPercentEncoding(rawPath);
    const QString path = QString::fromUtf8(decoded);
    if (path.toUtf8() != decoded || decoded.contains('\0') || decoded.contains('\\'))
        return error(400);
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        if (segment == QLatin1String("..") || segment == QLatin1String("."))
            return error(400);
    }

    if (path == QLatin1String("/softver/index.php"))
        return appcastAnswer(root, query, head);
    if (segments.size() == 3 && segments.at(0).isEmpty() && !segments.at(2).isEmpty() &&
        !segments.at(2).startsWith(QLatin1Char('.'))) {
        const QString &name = segments.at(2);
        if (segments.at(1) == QLatin1String("appcasts")) {
            return fileAnswer(root, PublishedLayout::appcastsDir(root) + QLatin1Char('/') + name,
                              "application/json; charset=utf-8", false, head);
        }
        if (segments.at(1) == QLatin1String("packages")) {
            const QByteArray type = name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)
                                        ? QByteArray("application/zip")
                                        : QByteArray("application/octet-stream");
            return fileAnswer(root, PublishedLayout::packagePath(root, name), type, true, head);
        }
    }
    return error(404);
}

ServiceAnswer ServiceAnswer::error(int status)
{
    ServiceAnswer answer;
    answer.status = status;
    answer.body = QByteArray::number(status) + ' ' + reasonPhrase(status) + '\n';
    answer.addHeader("Content-Type", "text/plain; charset=utf-8");
    return answer;
}

QByteArray ServiceAnswer::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 206:
        return "Partial Content";
    case 408:
        return "Request Timeout";
    case 416:
        return "Range Not Satisfiable";
    default:
        return "Internal Server Error";
    }
}
