#pragma once

#include "testhttpserver.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class QTcpSocket;

// One file served the way standard web servers serve it (Accept-Ranges, ETag, 206 with
// Content-Range, 416, If-Range), with faults to order: connections cut at given offsets, 5xx
// answers, Range ignored, a slow trickle.
struct RangedFile
{
    QByteArray body;
    QByteArray etag = "\"v1\"";
    bool honourRange = true;
    QList<qint64> cuts;       // the next answer that passes the first offset ends there
    qint64 stopAt = -1;       // every answer ends there
    int failuresFirst = 0;    // answer 503 this many times first
    int failuresOnRange = 0;  // answer 503 this many times to a request for a range
    int trickleMsPerByte = 0; // the first answer sends one byte per this many ms
    qint64 bodyBytesSent = 0;
    QList<QByteArray> ranges; // the Range header of every request ("" when none)
    QList<qint64> sentPerRequest;
    QList<QByteArray> ifRanges;
};

void serveRanged(RangedFile *file, const TestHttpServer::Request &request, QTcpSocket *socket);

// The body bytes served to the downloader's own requests. Qt's network layer sometimes sends a
// request again by itself when the server closes the connection, even after the answer reached
// the downloader; such a repeat follows its original straight away and its answer is dropped.
qint64 servedToTries(const RangedFile &file);
