#include "serviceanswer.h"

#include "publishedlayout.h"
#include "requesthead.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

ServiceAnswer fileAnswer(const QString &root, const QString &path, const QByteArray &contentType,
                         bool asAttachment)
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

ServiceAnswer appcastAnswer(const QString &root, const QByteArray &query)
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
                      "application/json; charset=utf-8", false);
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
        return appcastAnswer(root, query);
    if (segments.size() == 3 && segments.at(0).isEmpty() && !segments.at(2).isEmpty() &&
        !segments.at(2).startsWith(QLatin1Char('.'))) {
        const QString &name = segments.at(2);
        if (segments.at(1) == QLatin1String("appcasts")) {
            return fileAnswer(root, PublishedLayout::appcastsDir(root) + QLatin1Char('/') + name,
                              "application/json; charset=utf-8", false);
        }
        if (segments.at(1) == QLatin1String("packages")) {
            const QByteArray type = name.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)
                                        ? QByteArray("application/zip")
                                        : QByteArray("application/octet-stream");
            return fileAnswer(root, PublishedLayout::packagePath(root, name), type, true);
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
    case 408:
        return "Request Timeout";
    default:
        return "Internal Server Error";
    }
}
