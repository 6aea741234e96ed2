#include "packagetransfer.h"

#include "filelinks.h"
#include "inactivityreason.h"
#include "logcategories.h"
#include "packagefilename.h"
#include "platform.h"
#include "redirectpolicy.h"
#include "savedpackages.h"
#include "saveleftovers.h"
#include "transferquestions.h"

#include <QAuthenticator>
#include <QDateTime>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStorageInfo>

#include <utility>

static const QString PARTIAL_DOWN = QStringLiteral(".part");

namespace {

// The reply holds at most this much between two writes to the partial file; without a bound it
// would keep the whole package in memory between two progress notifications.
constexpr qint64 REPLY_READ_BUFFER_SIZE = 4 * 1024 * 1024;

// What the reply is read in; see storeReplyData.
constexpr int READ_CHUNK_SIZE = 256 * 1024;

// A package whose name and partial name are taken by other files this often is not saved.
constexpr int MAXIMUM_NAME_NUMBER = 99;

// The resume record follows the partial file at most this often: each save syncs the partial
// file to the disk first.
constexpr int RECORD_INTERVAL_MS = 1000;

// Errors after which the same request may well succeed a moment later.
bool isPassingError(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError: // the inactivity time-out or the speed floor
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
    case QNetworkReply::OperationNotImplementedError:
        return true;
    default:
        return false;
    }
}

// The first and last byte of a "bytes FIRST-LAST/TOTAL" Content-Range, and its total (-1 for
// "*").
bool parseContentRange(const QByteArray &value, qint64 *first, qint64 *last, qint64 *total)
{
    const QByteArray text = value.trimmed();
    if (!text.startsWith("bytes "))
        return false;
    const qsizetype dash = text.indexOf('-');
    const qsizetype slash = text.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    bool ok = false;
    *first = text.mid(6, dash - 6).trimmed().toLongLong(&ok);
    if (!ok || *first < 0)
        return false;
    *last = text.mid(dash + 1, slash - dash - 1).trimmed().toLongLong(&ok);
    if (!ok || *last < *first)
        return false;
    const QByteArray totalText = text.mid(slash + 1).trimmed();
    if (totalText == "*") {
        *total = -1;
        return true;
    }
    *total = totalText.toLongLong(&ok);
    return ok && *total > *last;
}

// Whether an answer's body is the bytes of the file as they are: anything else (gzip, br, ...)
// is not the package, and its length says nothing about the package's.
bool isIdentityEncoding(const QByteArray &contentEncoding)
{
    const QByteArray encoding = contentEncoding.trimmed().toLower();
    return encoding.isEmpty() || encoding == "identity";
}

} // namespace

PackageTransfer::PackageTransfer(QObject *parent)
    : QObject(parent)
    , networkManager(new QNetworkAccessManager(this))
{
    downloadFolder.setPath(SavedPackages::defaultFolder());

    // The system's proxy settings: Internet Options on Windows, http_proxy and friends
    // elsewhere.
    QNetworkProxyFactory::setUseSystemConfiguration(true);

    connect(networkManager, &QNetworkAccessManager::authenticationRequired, this,
            &PackageTransfer::answerServerLogin);
    connect(networkManager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &PackageTransfer::answerProxyLogin);

    retryTimer.setSingleShot(true);
    connect(&retryTimer, &QTimer::timeout, this, &PackageTransfer::retry);
    connect(&floorTimer, &QTimer::timeout, this, &PackageTransfer::checkSpeedFloor);
}

PackageTransfer::~PackageTransfer()
{
    // Nobody is left to hear about it. Like a kill, this keeps what can be continued by the
    // next start.
    if (activeReply || retryTimer.isActive()) {
        stopWaiting();
        releaseReply();
        keepOrDiscardPartialFile();
    }
    // Before the members its replies may still reach go.
    delete networkManager;
}

void PackageTransfer::setQuestions(TransferQuestions *newQuestions)
{
    questions = newQuestions;
}

void PackageTransfer::setDownloadFolder(const QString &folder)
{
    downloadFolder.setPath(folder);
}

void PackageTransfer::setUserAgent(const QString &agent)
{
    userAgent = agent;
}

void PackageTransfer::setLimits(const DownloadLimits &newLimits)
{
    limits = newLimits;
}

void PackageTransfer::start(const TransferRequest &newRequest)
{
    // A transfer replaced by a new one is dropped without a report: the owner hears only of
    // the new one.
    stopWaiting();
    if (activeReply) {
        releaseReply();
        discardPartialFile();
    }
    partialFile.close();
    partialFile.setFileName(QString());

    request = newRequest;
    reported = false;
    lastResult = TransferResult();
    redirectRestarts = 0;
    retriesUsed = 0;
    // The name comes from the update service's download address; like a server-given name it
    // must not lead out of the download folder.
    const QString name = PackageFileName::bareName(request.fileName);
    requestedName = name.isEmpty() ? QStringLiteral("Update.bin") : name;
    currentName = requestedName;

    downloadFolder.mkpath(QStringLiteral("."));
    SavedPackages::prune(downloadFolder.absolutePath());
    packageVerifier.start(request.expectation);
    // A partial file that cannot be made now is tried again when data arrives; the bytes wait
    // in the reply meanwhile.
    preparePartialFile();
    beginTransfer(request.url);
}

void PackageTransfer::stop()
{
    if (reported)
        return;
    if (activeReply || retryTimer.isActive()) {
        qCDebug(lcTransfer) << "下载已停止" << transferText();
        stopWaiting();
        // A stop by the user leaves nothing to continue.
        releaseReply();
        discardPartialFile();
    }
    TransferResult stopped;
    stopped.stoppedByUser = true;
    stopped.failureReason = QStringLiteral("stopped by the user");
    report(stopped);
}

void PackageTransfer::storeBufferedData()
{
    storeReplyData();
}

bool PackageTransfer::isRunning() const
{
    return (activeReply && !activeReply->isFinished()) || retryTimer.isActive();
}

void PackageTransfer::beginTransfer(const QUrl &url)
{
    // A try that continues shows what is already on disk from its first moment, so the bar
    // does not drop to nothing and climb back between two tries.
    emit attemptStarted(resume.bytesWritten, resume.totalSize);

    QNetworkRequest get(url);
    RedirectPolicy::apply(get);
    get.setTransferTimeout(limits.inactivityTimeoutMs);
    if (!userAgent.isEmpty())
        get.setRawHeader("User-Agent", userAgent.toUtf8());
    // The file's own bytes: a compressed answer's length and offsets are not the package's, so
    // a cut one could pass for whole and a continued one would join bytes at the wrong place.
    // (Asking for an encoding ourselves also keeps the network layer from decoding one.)
    get.setRawHeader("Accept-Encoding", "identity");
    // Only the rest of the file, and only if it is still the file the bytes on disk came from;
    // otherwise the server sends all of it.
    rangeRequested = resume.canResume() && resume.bytesWritten == partialFile.size();
    if (rangeRequested) {
        get.setRawHeader("Range", "bytes=" + QByteArray::number(resume.bytesWritten) + "-");
        get.setRawHeader("If-Range", resume.validator);
    }
    replyOffset = 0;
    stalled = false;

    if (activeReply)
        releaseReply();

    activeReply = networkManager->get(get);
    activeReply->setReadBufferSize(REPLY_READ_BUFFER_SIZE);

    connect(activeReply, &QNetworkReply::metaDataChanged, this,
            &PackageTransfer::replyMetaDataChanged);
    connect(activeReply, &QNetworkReply::downloadProgress, this, &PackageTransfer::replyProgress);
    connect(activeReply, &QNetworkReply::finished, this, &PackageTransfer::replyFinished);
    // Progress notifications come seldom on a fast link; with a bounded read buffer a reply
    // that is not also read here would stall and run into its time-out.
    connect(activeReply, &QNetworkReply::readyRead, this, &PackageTransfer::storeBufferedData);

    floorWindow.start();
    floorWindowStartBytes = resume.bytesWritten;
    floorTimer.start(qBound(10, limits.floorWindowMs / 10, 1000));
}

void PackageTransfer::replyProgress(qint64 received, qint64 total)
{
    // A continued transfer counts from the bytes already on disk.
    received += replyOffset;
    if (total > 0)
        total += replyOffset;
    const QNetworkReply *reply = activeReply;
    emit progress(received, total);
    // The owner may have stopped or replaced the transfer meanwhile.
    if (reply && reply == activeReply)
        storeReplyData();
}

void PackageTransfer::replyFinished()
{
    if (!activeReply) {
        failTransfer(QStringLiteral("the transfer ended without an answer"));
        return;
    }
    if (activeReply->error() != QNetworkReply::NoError) {
        const int status = activeReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // The server no longer has the range asked for: the file changed or is already
        // whole. Either way only the whole file can be trusted.
        if (status == 416 && rangeRequested && !startedOver) {
            qCWarning(lcTransfer) << "下载从头开始" << transferText() << "HTTP 416";
            startOver();
            return;
        }
        QString reason = stalled ? QStringLiteral("slower than %1 bytes/s for %2 ms")
                                       .arg(limits.floorBytesPerSecond)
                                       .arg(limits.floorWindowMs)
                                 : activeReply->errorString();
        if (activeReply->error() == QNetworkReply::OperationCanceledError && !stalled)
            reason = inactivityReason(status > 0, limits.inactivityTimeoutMs);
        if (status > 0)
            reason = QStringLiteral("HTTP %1: %2").arg(status).arg(reason);
        // A 4xx answer will not change by asking again; a break in a good answer may.
        failAttempt(reason,
                    status >= 500 || (status < 400 && isPassingError(activeReply->error())));
        return;
    }

    // A 3xx that was not followed (no usable Location, 304) carries no package.
    const int status = activeReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300) {
        failAttempt(QStringLiteral("HTTP %1 without the file").arg(status), false);
        return;
    }

    switch (storeReplyData()) {
    case StoreResult::Stored:
        break;
    case StoreResult::NotOpened:
        qCWarning(lcTransfer) << "下载失败" << transferText() << "partial file not writable"
                              << partialFile.fileName();
        failTransfer(QStringLiteral("partial file not writable"));
        return;
    case StoreResult::Restarted:
    case StoreResult::Ended:
        return;
    }

    // A connection closed before the announced end can still look like a normal end; such a
    // file is a broken-off attempt, not a package. (Only unencoded answers get this far, so the
    // announced size is the size of what is written.)
    if (resume.totalSize >= 0 && resume.bytesWritten != resume.totalSize) {
        failAttempt(QStringLiteral("the answer ended after %1 of %2 bytes")
                        .arg(resume.bytesWritten)
                        .arg(resume.totalSize),
                    true);
        return;
    }

    const bool written = partialFile.flush();
    partialFile.close();
    if (!written || partialFile.error() != QFileDevice::NoError) {
        const QString why = writeFailureText(0);
        qCWarning(lcTransfer) << "下载失败" << transferText() << "write failed" << why;
        failTransfer(QStringLiteral("write failed: ") + why);
        return;
    }
    // A package that fails its signature never gets the name the owner installs from.
    const QString refusal = packageVerifier.finish();
    if (!refusal.isEmpty()) {
        qCWarning(lcTransfer) << "安装包签名无效" << request.requester
                              << request.url.toString(QUrl::RemoveUserInfo) << refusal;
        failTransfer(QStringLiteral("package signature invalid: ") + refusal);
        return;
    }
    const QString partialPath = partialFile.fileName();
    const QString finalName = takeFinalName();
    const QString finalPath = downloadFolder.filePath(finalName);
    // On record before it has its name: a kill in between leaves an entry without its file,
    // which the next prune drops, never a package of ours that nobody may delete.
    if (!finalName.isEmpty())
        SavedPackages::remember(downloadFolder.absolutePath(), finalName, partialPath);
    // rename never replaces an existing file: one that appeared since the name was chosen is
    // left alone and the package is not reported under its name.
    if (finalName.isEmpty() || !QFile::rename(partialPath, finalPath)) {
        qCWarning(lcTransfer) << "下载失败" << transferText() << "cannot save as"
                              << downloadFolder.filePath(finalName.isEmpty() ? currentName
                                                                             : finalName);
        SavedPackages::prune(downloadFolder.absolutePath());
        failTransfer(QStringLiteral("cannot save the package"));
        return;
    }
    QFile::remove(ResumeRecord::pathFor(partialPath));
    partialFile.setFileName(QString());
    currentName = finalName;

    TransferResult saved;
    saved.filePath = finalPath;
    saved.bytes = resume.bytesWritten;
    const QString folder = downloadFolder.absolutePath();
    releaseReply();
    report(saved);
    // The owner has installed (and normally deleted) the package inside the report.
    SavedPackages::prune(folder);
}

void PackageTransfer::replyMetaDataChanged()
{
    if (!activeReply)
        return;
    if (activeReply->hasRawHeader("Content-Disposition")) {
        const QString name =
            PackageFileName::fromContentDisposition(activeReply->rawHeader("Content-Disposition"));
        if (!name.isEmpty() && name != currentName) {
            const QNetworkReply *reply = activeReply;
            currentName = name;
            emit fileNameChanged(name);
            if (reply != activeReply)
                return; // the owner stopped or replaced the transfer
        }
    }

    const int status = activeReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 && status != 206)
        return;

    const QByteArray etag = activeReply->rawHeader("ETag").trimmed();
    const QByteArray lastModified = activeReply->rawHeader("Last-Modified").trimmed();

    if (!isIdentityEncoding(activeReply->rawHeader("Content-Encoding"))) {
        failAttempt(
            QStringLiteral("encoded answer (Content-Encoding: %1)")
                .arg(QString::fromLatin1(activeReply->rawHeader("Content-Encoding").left(64))),
            false);
        return;
    }

    if (status == 206) {
        qint64 first = -1;
        qint64 last = -1;
        qint64 total = -1;
        const bool parsed =
            parseContentRange(activeReply->rawHeader("Content-Range"), &first, &last, &total);
        if (!rangeRequested) {
            // A cache or proxy may answer a plain request with a range of its own. All of the
            // file is the file; any other piece is a broken answer, tried again like one, and
            // none of its bytes is kept. A length that disagrees with the range makes it a
            // piece too: a shorter body would end "complete" and be saved as the file.
            const QVariant length = activeReply->header(QNetworkRequest::ContentLengthHeader);
            if (parsed && first == 0 && last == total - 1 &&
                (!length.isValid() || length.toLongLong() == total)) {
                qCDebug(lcTransfer)
                    << "下载" << transferText() << "partial answer holding the whole file"
                    << activeReply->rawHeader("Content-Range");
                takeWholeAnswer(etag, lastModified, total);
                return;
            }
            failAttempt(
                QStringLiteral("unasked partial answer \"%1\"")
                    .arg(QString::fromLatin1(activeReply->rawHeader("Content-Range").left(64))),
                true);
            return;
        }
        // Only the version of the file the bytes on disk came from may be continued: the
        // validator sent as If-Range must come back, whichever kind it is.
        const bool sameFile =
            resume.validatorIsEtag ? etag == resume.validator : lastModified == resume.validator;
        if (!parsed || first != resume.bytesWritten || !sameFile) {
            qCWarning(lcTransfer) << "下载从头开始" << transferText() << "unexpected partial answer"
                                  << activeReply->rawHeader("Content-Range");
            startOver();
            return;
        }
        replyOffset = first;
        if (total >= 0)
            resume.totalSize = total;
        if (!acceptDeclaredLength())
            return;
        qCDebug(lcTransfer) << "下载续传" << transferText() << "从字节" << first;
        saveResumeRecord(true);
        return;
    }

    // 200: the whole file, whatever was asked for.
    if (rangeRequested && (resume.bytesWritten > 0 || partialFile.size() > 0))
        qCDebug(lcTransfer) << "下载从头开始" << transferText() << "the server sent the whole file";
    takeWholeAnswer(etag, lastModified, -1);
}

PackageTransfer::StoreResult PackageTransfer::storeReplyData()
{
    if (!activeReply)
        return StoreResult::Ended;
    // A reply that is being aborted still notifies progress; it has nothing left to give.
    if (!activeReply->isOpen())
        return StoreResult::Stored;

    const QUrl redirectTarget =
        activeReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirectTarget.isEmpty()) {
        followRedirect(redirectTarget);
        return activeReply ? StoreResult::Restarted : StoreResult::Ended;
    }

    if (readChunk.size() != READ_CHUNK_SIZE)
        readChunk.resize(READ_CHUNK_SIZE);
    // Only the file's own bytes belong in the partial file. The body of an error answer (a 503
    // to a try for the rest, a proxy's 407) would land between the bytes already there and the
    // rest of the file; it is read and dropped, so it cannot fill the bounded reply buffer.
    const int status = activeReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 300) {
        while (activeReply->read(readChunk.data(), readChunk.size()) > 0) {
        }
        return StoreResult::Stored;
    }

    // Unbuffered: every chunk reaches the file (or fails) at once, and the reply's own buffer
    // is the only copy kept in memory. If the file cannot be opened the data stays in the
    // reply for the next call.
    if (!partialFile.isOpen() && !startPartialFile())
        return StoreResult::NotOpened;

    // Through one reused buffer rather than readAll(): a fresh array per chunk of a megabyte or
    // more is mapped, faulted in and unmapped each time, which cost as much as the write itself
    // and stalled the hand-over from the network thread. A small buffer also stays in cache
    // between the copy out of the reply and the copy into the file.
    for (;;) {
        const qint64 count = activeReply->read(readChunk.data(), readChunk.size());
        if (count <= 0)
            break;
        // An answer without a length (or one that sends more than it declared) ends at the
        // bound instead of when the disk is full.
        if (resume.bytesWritten + count > limits.maximumPackageBytes) {
            failAttempt(QStringLiteral("larger than a package may be: more than %1 bytes")
                            .arg(limits.maximumPackageBytes),
                        false);
            return StoreResult::Ended;
        }
        if (!writeToPartialFile(QByteArray::fromRawData(readChunk.constData(), count))) {
            const QString why = writeFailureText(count);
            qCWarning(lcTransfer) << "下载失败" << transferText() << "write failed" << why;
            failTransfer(QStringLiteral("write failed: ") + why);
            return StoreResult::Ended;
        }
    }
    saveResumeRecord(false);
    return StoreResult::Stored;
}

// Every byte of the package reaches the partial file through here, once and in order. `data`
// may point into a buffer that is reused for the next chunk: copy what must outlive the call.
bool PackageTransfer::writeToPartialFile(const QByteArray &data)
{
    if (data.isEmpty())
        return true;
    if (partialFile.write(data) != data.size())
        return false;
    packageVerifier.addData(data);
    resume.bytesWritten += data.size();
    return true;
}

// Why a write to the partial file failed. A write that runs out of room part-way reports no
// error of its own ("Unknown error"), so a folder with less room than the write needed says it.
QString PackageTransfer::writeFailureText(qint64 unwrittenBytes) const
{
    const QStorageInfo storage(downloadFolder.absolutePath());
    if (storage.isValid() && storage.bytesAvailable() >= 0 &&
        storage.bytesAvailable() <= qMax<qint64>(unwrittenBytes, storage.blockSize())) {
        return QStringLiteral("no space: %1 bytes free in %2")
            .arg(storage.bytesAvailable())
            .arg(downloadFolder.absolutePath());
    }
    return partialFile.errorString();
}

// Refuses, before a byte of it is written, an answer that declares more than a package may
// have or more than the download folder has room for. False when the attempt ended here.
bool PackageTransfer::acceptDeclaredLength()
{
    const QVariant length = activeReply->header(QNetworkRequest::ContentLengthHeader);
    const qint64 toWrite = length.isValid() ? length.toLongLong() : -1;
    const qint64 whole =
        resume.totalSize >= 0 ? resume.totalSize : (toWrite >= 0 ? replyOffset + toWrite : -1);
    if (whole > limits.maximumPackageBytes) {
        failAttempt(QStringLiteral("larger than a package may be: %1 bytes declared, at most %2")
                        .arg(whole)
                        .arg(limits.maximumPackageBytes),
                    false);
        return false;
    }
    const QStorageInfo storage(downloadFolder.absolutePath());
    if (toWrite > 0 && storage.isValid() && storage.bytesAvailable() >= 0 &&
        toWrite > storage.bytesAvailable()) {
        failAttempt(QStringLiteral("no space: %1 bytes to write, %2 free in %3")
                        .arg(toWrite)
                        .arg(storage.bytesAvailable())
                        .arg(downloadFolder.absolutePath()),
                    false);
        return false;
    }
    return true;
}

// The answer carries the whole file: whatever the partial file held goes, and the answer's
// validator and size are recorded for a later continuation.
void PackageTransfer::takeWholeAnswer(const QByteArray &etag, const QByteArray &lastModified,
                                      qint64 total)
{
    if (resume.bytesWritten > 0 || partialFile.size() > 0) {
        if (!restartPartialFile()) {
            failAttempt(QStringLiteral("cannot truncate the partial file"), false);
            return;
        }
    }
    // If-Range takes only a strong ETag; a weak one is no promise of the same bytes.
    const bool strongEtag = !etag.isEmpty() && !etag.startsWith("W/");
    resume.validator = strongEtag ? etag : lastModified;
    resume.validatorIsEtag = strongEtag;
    const QVariant length = activeReply->header(QNetworkRequest::ContentLengthHeader);
    resume.totalSize = length.isValid() ? length.toLongLong() : total;
    if (!acceptDeclaredLength())
        return;
    saveResumeRecord(true);
}

void PackageTransfer::followRedirect(const QUrl &target)
{
    QString refusal;
    const QUrl to = RedirectPolicy::follow(activeReply->url(), target, redirectRestarts, &refusal);
    if (!to.isValid()) {
        qCWarning(lcTransfer) << "下载失败" << transferText() << "redirect refused:" << refusal
                              << activeReply->url().resolved(target).toString(QUrl::RemoveUserInfo);
        failTransfer(QStringLiteral("redirect refused (%1)").arg(refusal));
        return;
    }
    ++redirectRestarts;
    beginTransfer(to);
}

// The transfer ends here for good: nothing to continue, nothing kept.
void PackageTransfer::failTransfer(const QString &reason)
{
    stopWaiting();
    discardPartialFile();
    releaseReply();
    TransferResult failed;
    failed.failureReason = reason;
    report(failed);
}

// One attempt broke off. Another follows after a pause while tries are left and the cause may
// pass; otherwise the transfer fails, keeping what a later start can continue.
void PackageTransfer::failAttempt(const QString &reason, bool retryable)
{
    releaseReply();
    floorTimer.stop();
    if (retryable && retriesUsed < limits.retryPausesMs.size()) {
        const int pause = limits.retryPausesMs.at(retriesUsed);
        ++retriesUsed;
        saveResumeRecord(true);
        qCWarning(lcTransfer) << "下载重试" << transferText() << "原因:" << reason << "第"
                              << retriesUsed << "次, 等待" << pause << "ms, 已有字节"
                              << resume.bytesWritten;
        retryTimer.start(pause);
        return;
    }
    qCWarning(lcTransfer) << "下载失败" << transferText() << "原因:" << reason << "已有字节"
                          << resume.bytesWritten;
    if (retryable)
        keepOrDiscardPartialFile();
    else
        discardPartialFile();
    TransferResult failed;
    failed.failureReason = reason;
    report(failed);
}

void PackageTransfer::retry()
{
    startedOver = false;
    // Continue from what the file really holds: a write may have failed half-way.
    if (partialFile.isOpen() && partialFile.size() != resume.bytesWritten)
        restartPartialFile();
    beginTransfer(request.url);
}

// Throws away the bytes on disk and asks for the whole file again, once per attempt.
void PackageTransfer::startOver()
{
    releaseReply();
    startedOver = true;
    if (!restartPartialFile()) {
        failAttempt(QStringLiteral("cannot truncate the partial file"), false);
        return;
    }
    beginTransfer(request.url);
}

void PackageTransfer::checkSpeedFloor()
{
    if (!activeReply || limits.floorBytesPerSecond <= 0 || limits.floorWindowMs <= 0)
        return;
    if (floorWindow.elapsed() < limits.floorWindowMs)
        return;
    const qint64 moved =
        resume.bytesWritten + activeReply->bytesAvailable() - floorWindowStartBytes;
    if (moved * 1000 < limits.floorBytesPerSecond * floorWindow.elapsed()) {
        // Ends like the inactivity time-out: the aborted reply reports its end to finished().
        stalled = true;
        activeReply->abort();
        return;
    }
    floorWindow.start();
    floorWindowStartBytes = resume.bytesWritten + activeReply->bytesAvailable();
}

void PackageTransfer::releaseReply()
{
    floorTimer.stop();
    if (!activeReply)
        return;
    QNetworkReply *reply = activeReply;
    activeReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    // A deferred delete posted inside the event loop of a question (a dialog) runs in that loop,
    // while the network layer still holds the reply in the signal that asked.
    if (openQuestions > 0)
        repliesReleasedWhileAsking.append(reply);
    else
        reply->deleteLater();
}

void PackageTransfer::stopWaiting()
{
    retryTimer.stop();
    floorTimer.stop();
}

// Chooses the partial file of a new transfer: the loader's own partial file of this address
// when its record says it can be continued, else a fresh one under the first name that no file
// of someone else's holds. Partial files of ours that cannot be continued (another address,
// too old, shorter than recorded) are removed; files without our record are never touched.
bool PackageTransfer::preparePartialFile()
{
    resume = ResumeRecord();
    resume.address = request.url.toString(QUrl::RemoveUserInfo);
    resume.created = QDateTime::currentDateTimeUtc();
    startedOver = false;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int n = 0; n <= MAXIMUM_NAME_NUMBER; ++n) {
        const QString path =
            downloadFolder.filePath(PackageFileName::numbered(requestedName, n) + PARTIAL_DOWN);
        const QString recordPath = ResumeRecord::pathFor(path);
        // A kill while the record was saved leaves its temporary file; the record is about to
        // be read or written anew.
        SaveLeftovers::remove(recordPath);
        const QFileInfo partial(path);
        const bool recorded = QFileInfo::exists(recordPath);
        if (!recorded) {
            if (partial.exists() || partial.isSymLink())
                continue; // someone else's
            partialFile.setFileName(path);
            return startPartialFile();
        }
        const std::optional<ResumeRecord> record = ResumeRecord::load(recordPath);
        const bool usable = record && record->address == resume.address && !record->isStale(now) &&
                            partial.isFile() && !partial.isSymLink() &&
                            partial.size() >= record->bytesWritten;
        if (usable && record->canResume()) {
            partialFile.setFileName(path);
            if (resumeFrom(*record))
                return true;
        }
        // Ours, but of no use: start afresh in its place.
        if (partial.isFile() || partial.isSymLink())
            QFile::remove(path);
        QFile::remove(recordPath);
        partialFile.setFileName(path);
        return startPartialFile();
    }
    partialFile.setFileName(QString());
    return false;
}

// Takes over the partial file of an earlier attempt: cut to the bytes its record vouches for,
// and those bytes fed to the package check, so the digest covers the whole file.
bool PackageTransfer::resumeFrom(const ResumeRecord &record)
{
    if (!FileLinks::openNotThroughLink(partialFile, QIODevice::ReadWrite | QIODevice::Unbuffered |
                                                        QIODevice::ExistingOnly) ||
        !partialFile.resize(record.bytesWritten)) {
        partialFile.close();
        return false;
    }
    if (readChunk.size() != READ_CHUNK_SIZE)
        readChunk.resize(READ_CHUNK_SIZE);
    qint64 hashed = 0;
    while (hashed < record.bytesWritten) {
        const qint64 count = partialFile.read(readChunk.data(), readChunk.size());
        if (count <= 0)
            break;
        packageVerifier.addData(QByteArrayView(readChunk.constData(), count));
        hashed += count;
    }
    if (hashed != record.bytesWritten || !partialFile.seek(record.bytesWritten)) {
        partialFile.close();
        packageVerifier.start(request.expectation);
        return false;
    }
    resume = record;
    qCDebug(lcTransfer) << "找到未完成的下载" << transferText() << "已有字节"
                        << record.bytesWritten;
    return true;
}

// A fresh, empty partial file at the chosen path, with a record that makes it ours before the
// first byte lands in it.
bool PackageTransfer::startPartialFile()
{
    if (partialFile.fileName().isEmpty())
        return false;
    resume.bytesWritten = 0;
    resume.validator.clear();
    resume.validatorIsEtag = false;
    resume.totalSize = -1;
    if (!resume.save(ResumeRecord::pathFor(partialFile.fileName())))
        return false;
    // The name was free or ours when it was chosen; a link planted there since is not followed.
    return FileLinks::openNotThroughLink(partialFile, QIODevice::WriteOnly | QIODevice::Truncate |
                                                          QIODevice::Unbuffered);
}

bool PackageTransfer::restartPartialFile()
{
    packageVerifier.start(request.expectation);
    resume.bytesWritten = 0;
    replyOffset = 0;
    if (!partialFile.isOpen())
        return startPartialFile();
    if (!partialFile.resize(0) || !partialFile.seek(0))
        return false;
    saveResumeRecord(true);
    return true;
}

// The record follows the partial file, never ahead of it: the bytes it counts are synced to
// the disk first.
void PackageTransfer::saveResumeRecord(bool force)
{
    if (!partialFile.isOpen())
        return;
    if (!force && sinceRecordSaved.isValid() && sinceRecordSaved.elapsed() < RECORD_INTERVAL_MS)
        return;
    syncFileToDisk(partialFile);
    resume.save(ResumeRecord::pathFor(partialFile.fileName()));
    sinceRecordSaved.start();
}

// After the last try: what can be continued by a later start stays with its record.
void PackageTransfer::keepOrDiscardPartialFile()
{
    if (partialFile.isOpen() && resume.canResume()) {
        saveResumeRecord(true);
        qCDebug(lcTransfer) << "保留未完成的下载" << partialFile.fileName() << "已有字节"
                            << resume.bytesWritten;
        partialFile.close();
        partialFile.setFileName(QString());
        return;
    }
    discardPartialFile();
}

void PackageTransfer::discardPartialFile()
{
    partialFile.close();
    if (!partialFile.fileName().isEmpty()) {
        partialFile.remove();
        QFile::remove(ResumeRecord::pathFor(partialFile.fileName()));
    }
    partialFile.setFileName(QString());
    resume.bytesWritten = 0;
}

// The name the finished package is saved under: the wanted one when it is free or holds a
// package this loader saved earlier, else the first numbered name that is free. Empty when
// none is.
QString PackageTransfer::takeFinalName()
{
    const QString folder = downloadFolder.absolutePath();
    for (int n = 0; n <= MAXIMUM_NAME_NUMBER; ++n) {
        const QString name = PackageFileName::numbered(currentName, n);
        const QFileInfo info(downloadFolder.filePath(name));
        if (!info.exists() && !info.isSymLink())
            return name;
        if (SavedPackages::isOwn(folder, name) && QFile::remove(info.filePath()))
            return name;
    }
    return QString();
}

// The address as the log shows it: never with the credentials it may carry.
QString PackageTransfer::transferText() const
{
    return request.url.toString(QUrl::RemoveUserInfo);
}

// A question runs a nested event loop; the transfer may end meanwhile (time-out, stop), and
// then its answer goes nowhere. The network layer is given the answer only for the reply that
// is still running.
void PackageTransfer::answerServerLogin(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (!questions || reply != activeReply)
        return;
    QAuthenticator offered = *authenticator;
    ++openQuestions;
    questions->askServerLogin(reply->url(), &offered);
    const bool current = reply == activeReply;
    if (current) {
        authenticator->setUser(offered.user());
        authenticator->setPassword(offered.password());
    }
    endQuestion();
}

void PackageTransfer::answerProxyLogin(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    if (!questions)
        return;
    QAuthenticator offered = *authenticator;
    QPointer<QNetworkReply> asking = activeReply;
    ++openQuestions;
    questions->askProxyLogin(proxy, &offered);
    if (asking && asking == activeReply) {
        authenticator->setUser(offered.user());
        authenticator->setPassword(offered.password());
    }
    endQuestion();
}

void PackageTransfer::endQuestion()
{
    if (--openQuestions > 0)
        return;
    const QList<QPointer<QNetworkReply>> released = std::exchange(repliesReleasedWhileAsking, {});
    for (const QPointer<QNetworkReply> &reply : released) {
        if (reply)
            reply->deleteLater();
    }
}

void PackageTransfer::report(TransferResult result)
{
    if (reported)
        return;
    reported = true;
    result.package = request.package;
    result.version = request.expectation.version;
    result.deltaBase = request.expectation.baseVersion;
    result.fullPackageFallback = request.fullPackageFallback;
    lastResult = result;
    emit finished(lastResult);
}
