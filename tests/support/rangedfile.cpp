/*
 * Answers requests for one file from a RangedFile, which holds both the faults to order and the
 * record of what was sent. Each call records the request, then spends any ordered failure, then
 * sends the head and at last the body, trickled, cut or whole. servedToTries() works from those
 * records afterwards. The RangedFile has to outlive the connections, since a trickle's timer keeps
 * the pointer.
 */
#include "rangedfile.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

void serveRanged(RangedFile *file, const TestHttpServer::Request &request, QTcpSocket *socket)
{
    // The three lists grow together before any early return, so one index means the same request
    // in each.
    file->ranges.append(request.header("range"));
    file->sentPerRequest.append(0);
    file->ifRanges.append(request.header("if-range"));
    if (file->failuresFirst > 0) {
        --file->failuresFirst;
        TestHttpServer::respond(socket, 503, "busy\n");
        return;
    }
    if (file->failuresOnRange > 0 && !request.header("range").isEmpty()) {
        --file->failuresOnRange;
        TestHttpServer::respond(socket, 503, "busy\n");
        return;
    }
    const qint64 size = file->body.size();
    const QByteArray ifRange = request.header("if-range");
    // A resume whose If-Range differs from the ETag gets the whole file, so parts of two versions
    // are not joined.
    const bool validatorMatches = ifRange.isEmpty() || ifRange == file->etag;
    qint64 start = 0;
    const QByteArray head =
        TestHttpServer::rangeHead(socket, request.header("range"),
                                  file->honourRange && validatorMatches, size, file->etag, &start);
    if (head.isEmpty())
        return;
    socket->write(head);

    if (file->trickleMsPerByte > 0) {
        const int pause = file->trickleMsPerByte;
        // Cleared at once, so that the next request gets the body at full speed.
        file->trickleMsPerByte = 0;
        auto *timer = new QTimer(socket);
        auto at = std::make_shared<qint64>(start);
        QObject::connect(timer, &QTimer::timeout, socket, [file, socket, at] {
            socket->write(file->body.mid(*at, 1));
            ++*at;
            ++file->bodyBytesSent;
        });
        timer->start(pause);
        return;
    }
    qint64 end = size;
    // With cuts 300 and 600 in 1000 bytes, the first answer sends 0 to 299, a resume from 300
    // sends up to 599, and a resume from 600 sends the rest.
    if (!file->cuts.isEmpty() && file->cuts.first() > start && file->cuts.first() < size)
        end = file->cuts.takeFirst();
    // Overrides a cut; qMax keeps the length from going negative when the range starts later.
    if (file->stopAt >= 0)
        end = qMax(start, file->stopAt);
    socket->write(file->body.mid(start, end - start));
    file->bodyBytesSent += end - start;
    file->sentPerRequest.last() = end - start;
    socket->flush();
    socket->disconnectFromHost();
}

qint64 servedToTries(const RangedFile &file)
{
    qint64 served = 0;
    for (qsizetype i = 0; i < file.ranges.size(); ++i) {
        // Ranges "", "bytes=300-", "bytes=300-" with 300, 700 and 700 bytes sent count as 1000.
        if (i == 0 || file.ranges.at(i) != file.ranges.at(i - 1))
            served += file.sentPerRequest.at(i);
    }
    return served;
}
