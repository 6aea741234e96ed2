#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

class RequestHead;

// What the update service sends back for one request: a status, a few headers, and a body
// that is either a published file (streamed from disk) or a short text.
struct ServiceAnswer
{
    int status = 500;
    QList<QPair<QByteArray, QByteArray>> headers; // besides length, date and connection
    QString filePath;                             // when set, the body is this file
    qint64 offset = 0;                            // from this byte of it
    qint64 length = -1;                           // this many bytes; -1: to its end
    QByteArray body;                              // otherwise this

    void addHeader(const QByteArray &name, const QByteArray &value)
    {
        headers.append({name, value});
    }

    // The answer to `head` from the published folder `root`:
    // "/softver/index.php?lib=KEY" gives appcasts/KEY.json, "/appcasts/NAME" and
    // "/packages/NAME" give those files. Dot segments in any spelling, hidden names and
    // files outside the folder are never served. Files are served the way standard web
    // servers serve them: with ETag and Last-Modified, and a single byte range (206, or 416
    // when it lies past the end) when If-Range, if sent, still names this version of the file.
    static ServiceAnswer forRequest(const QString &root, const RequestHead &head);
    static ServiceAnswer error(int status);
    static QByteArray reasonPhrase(int status);
};
