#pragma once

#include <QByteArray>
#include <QString>

// The head of one HTTP/1.x request: its request line, checked, whether the header lines
// around it are well formed, and the Range and If-Range headers. The service reads nothing
// else from a request.
class RequestHead
{
public:
    // The longest head the service reads; anything longer is answered as a bad request.
    static constexpr qsizetype MAX_SIZE = 16 * 1024;

    // Index just past the empty line that ends the head in `buffer`, or -1 while the head is
    // incomplete. Empty lines before the request line are skipped, as HTTP allows.
    static qsizetype endOf(const QByteArray &buffer);
    static RequestHead parse(const QByteArray &head);

    bool isValid() const { return problem.isEmpty(); }
    QString problem; // why this is not a request the service can answer

    QByteArray method;
    QByteArray target; // origin form: path and query as sent
    QByteArray version;
    QByteArray requestLine; // as received, for the log; may be garbage when not valid
    // The two headers a file answer depends on; empty when absent (the first one counts).
    QByteArray range;
    QByteArray ifRange;
};
