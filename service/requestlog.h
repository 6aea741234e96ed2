#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// One line of the service's request log, in the spirit of a web server's access log:
//   2024-05-01T12:00:00.123Z 127.0.0.1 "GET /softver/index.php?lib=core HTTP/1.1" 200 187
// The request line is quoted as received, with quotes, backslashes and every byte outside
// printable ASCII escaped, so a hostile request cannot forge or break log lines.
QByteArray requestLogLine(const QDateTime &when, const QString &peer, const QByteArray &requestLine,
                          int status, qint64 bodyBytes);
