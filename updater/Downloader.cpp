#include "Downloader.h"

#include "AuthenticateDialog.h"
#include "DownloadTexts.h"
#include "PackageFileName.h"
#include "ui_Downloader.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

static const QString PARTIAL_DOWN = QStringLiteral(".part");

namespace {

// The reply holds at most this much between two writes to the partial file; without a bound it
// would keep the whole package in memory between two progress notifications.
constexpr qint64 replyReadBufferSize = 4 * 1024 * 1024;

// What the reply is read in; see storeReplyData.
constexpr int readChunkSize = 256 * 1024;

// The network layer already follows redirects itself; a target that still reaches us is
// followed at most this often before the transfer counts as failed.
constexpr int maximumRedirectRestarts = 10;

constexpr int transferTimeoutMs = 10000;

quint32 secondsSinceEpoch()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

bool isWebScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

Downloader::Downloader(QWidget *parent)
    : QWidget(parent)
    , form(new Ui::Downloader)
    , networkManager(new QNetworkAccessManager)
{
    Q_INIT_RESOURCE(updater);
    form->setupUi(this);

    form->updater_icon->setFixedSize(48, 48);
    form->updater_icon->setScaledContents(true);
    if (auto *topRow = qobject_cast<QHBoxLayout *>(form->widget->layout()))
        topRow->setSpacing(16);

    downloadFolder.setPath(QDir::homePath() + QStringLiteral("/Downloads/"));

    // No close button: the stop button is the only way out, so every stop is confirmed and
    // reported.
    setWindowIcon(QIcon());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    form->openButton->setEnabled(false);
    form->openButton->hide();

    connect(form->stopButton, &QPushButton::clicked, this, &Downloader::cancelDownload);
    connect(form->openButton, &QPushButton::clicked, this, &Downloader::installUpdate);
    connect(networkManager, &QNetworkAccessManager::authenticationRequired, this,
            &Downloader::authenticate);

    if (layout())
        layout()->activate();
    setFixedSize(minimumSizeHint());
}

Downloader::~Downloader()
{
    delete form;
    form = nullptr;
    if (activeReply) {
        // Nobody is left to hear about it; only the half-written file is cleaned up.
        releaseReply();
        discardPartialFile();
    }
    delete networkManager;
}

bool Downloader::useCustomInstallProcedures() const
{
    return customInstallProcedures;
}

QString Downloader::downloadDir() const
{
    return downloadFolder.absolutePath();
}

void Downloader::setDownloadDir(const QString &downloadDir)
{
    if (downloadDir != downloadFolder.absolutePath())
        downloadFolder.setPath(downloadDir);
}

void Downloader::setPackageExpectation(const PackageExpectation &expectation)
{
    packageExpectation = expectation;
}

void Downloader::setUrlId(const QString &url)
{
    urlId = url;
}

void Downloader::startDownload(const QUrl &url)
{
    ++transferNumber;
    transferReported = false;
    userStopped = false;
    redirectRestarts = 0;
    beginTransfer(url);
}

void Downloader::setFileName(const QString &file)
{
    // The name comes from the update service's download address; like a server-given name it
    // must not lead out of the download folder.
    const QString name = PackageFileName::bareName(file);
    fileName = name.isEmpty() ? QStringLiteral("Update.bin") : name;
}

void Downloader::setUserAgentString(const QString &agent)
{
    userAgent = agent;
}

void Downloader::setUseCustomInstallProcedures(bool custom)
{
    customInstallProcedures = custom;
}

void Downloader::setMandatoryUpdate(bool mandatory_update)
{
    mandatory = mandatory_update;
}

void Downloader::beginTransfer(const QUrl &url)
{
    form->progressBar->setValue(0);
    form->stopButton->setText(tr("停止"));
    form->downloadLabel->setText(tr("正在下载中..."));
    form->timeLabel->setText(tr("剩余时间") + QStringLiteral(": ") + tr("未知"));

    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    if (!userAgent.isEmpty())
        request.setRawHeader("User-Agent", userAgent.toUtf8());

    // A transfer replaced by a new one is dropped without a report: the owner hears only of
    // the new one.
    if (activeReply) {
        releaseReply();
        discardPartialFile();
    }

    activeReply = networkManager->get(request);
    activeReply->setReadBufferSize(replyReadBufferSize);
    transferStart = secondsSinceEpoch();

    downloadFolder.mkpath(QStringLiteral("."));
    QFile::remove(finalFilePath());
    QFile::remove(partialFilePath());
    packageVerifier.start(packageExpectation);

    connect(activeReply, &QNetworkReply::metaDataChanged, this, &Downloader::metaDataChanged);
    connect(activeReply, &QNetworkReply::downloadProgress, this, &Downloader::updateProgress);
    connect(activeReply, &QNetworkReply::finished, this, &Downloader::finished);
    // Progress notifications come seldom on a fast link; with a bounded read buffer a reply
    // that is not also read here would stall and run into its time-out.
    connect(activeReply, &QNetworkReply::readyRead, this, &Downloader::storeBufferedData);

    showNormal();
}

void Downloader::finished()
{
    if (!activeReply || activeReply->error() != QNetworkReply::NoError) {
        failTransfer();
        return;
    }

    switch (storeReplyData()) {
    case StoreResult::Stored:
        break;
    case StoreResult::NotOpened:
        failTransfer();
        return;
    case StoreResult::Restarted:
    case StoreResult::Ended:
        return;
    }

    const QString partialPath = partialFile.fileName();
    const QString finalPath = finalFilePath();
    const bool written = partialFile.flush();
    partialFile.close();
    if (!written || partialFile.error() != QFileDevice::NoError) {
        failTransfer();
        return;
    }
    // A package that fails its signature never gets the name the owner installs from.
    const QString refusal = packageVerifier.finish();
    if (!refusal.isEmpty()) {
        qWarning() << "安装包签名无效" << urlId << refusal;
        failTransfer();
        return;
    }
    // rename never replaces an existing file: if an older package of the same name could not
    // be removed at the start, the new one is not reported under its name.
    if (!QFile::rename(partialPath, finalPath)) {
        failTransfer();
        return;
    }
    partialFile.setFileName(QString());

    const quint64 thisTransfer = transferNumber;
    releaseReply();
    report(finalPath);
    if (thisTransfer != transferNumber)
        return; // the owner started the next transfer from its handler
    installUpdate();
    if (thisTransfer != transferNumber)
        return;
    hide();
}

void Downloader::metaDataChanged()
{
    if (!activeReply || !activeReply->hasRawHeader("Content-Disposition"))
        return;
    const QString name =
        PackageFileName::fromContentDisposition(activeReply->rawHeader("Content-Disposition"));
    if (!name.isEmpty())
        setFileName(name);
}

void Downloader::cancelDownload()
{
    if (!activeReply || activeReply->isFinished()) {
        const quint64 thisTransfer = transferNumber;
        userStopped = !transferReported;
        if (activeReply)
            failTransfer();
        else
            report(QString());
        if (thisTransfer != transferNumber)
            return;
        if (mandatory)
            QCoreApplication::quit();
        hide();
        return;
    }

    QMessageBox confirmation(QMessageBox::Question, tr("更新"),
                             mandatory
                                 ? tr("您确定要停止下载更新吗?如果不下载数据，软件将不能正常使用。")
                                 : tr("您确定要停止下载更新吗?"),
                             QMessageBox::Yes | QMessageBox::No);
    if (confirmation.exec() != QMessageBox::Yes)
        return;

    // The transfer may have ended while the question was open; then it has been reported.
    const quint64 thisTransfer = transferNumber;
    userStopped = !transferReported;
    report(QString());
    if (thisTransfer != transferNumber)
        return;
    hide();
    if (activeReply)
        failTransfer();
    if (mandatory)
        QCoreApplication::quit();
}

void Downloader::saveFile(qint64 received, qint64 total)
{
    Q_UNUSED(received);
    Q_UNUSED(total);
    storeBufferedData();
}

void Downloader::storeBufferedData()
{
    storeReplyData();
}

Downloader::StoreResult Downloader::storeReplyData()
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

    if (!partialFile.isOpen()) {
        partialFile.setFileName(partialFilePath());
        // Unbuffered: every chunk reaches the file (or fails) at once, and the reply's own
        // buffer is the only copy kept in memory. If the file cannot be opened the data stays
        // in the reply for the next call.
        if (!partialFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return StoreResult::NotOpened;
    }

    // Through one reused buffer rather than readAll(): a fresh array per chunk of a megabyte or
    // more is mapped, faulted in and unmapped each time, which cost as much as the write itself
    // and stalled the hand-over from the network thread. A small buffer also stays in cache
    // between the copy out of the reply and the copy into the file.
    if (readChunk.size() != readChunkSize)
        readChunk.resize(readChunkSize);
    for (;;) {
        const qint64 count = activeReply->read(readChunk.data(), readChunk.size());
        if (count <= 0)
            break;
        if (!writeToPartialFile(QByteArray::fromRawData(readChunk.constData(), count))) {
            failTransfer();
            return StoreResult::Ended;
        }
    }
    return StoreResult::Stored;
}

// Every byte of the package reaches the partial file through here, once and in order. `data`
// may point into a buffer that is reused for the next chunk: copy what must outlive the call.
bool Downloader::writeToPartialFile(const QByteArray &data)
{
    if (data.isEmpty())
        return true;
    if (partialFile.write(data) != data.size())
        return false;
    packageVerifier.addData(data);
    return true;
}

void Downloader::followRedirect(const QUrl &target)
{
    // Follow only what the network layer would follow itself: it keeps https from falling
    // back to http and ends redirect loops.
    const QUrl from = activeReply->url();
    const QUrl to = from.resolved(target);
    const bool downgrade =
        from.scheme() == QLatin1String("https") && to.scheme() != QLatin1String("https");
    if (downgrade || !isWebScheme(to.scheme()) || redirectRestarts >= maximumRedirectRestarts) {
        failTransfer();
        return;
    }
    ++redirectRestarts;
    beginTransfer(to);
}

void Downloader::failTransfer()
{
    discardPartialFile();
    releaseReply();
    report(QString());
}

void Downloader::releaseReply()
{
    if (!activeReply)
        return;
    QNetworkReply *reply = activeReply;
    activeReply = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

void Downloader::discardPartialFile()
{
    partialFile.close();
    if (!partialFile.fileName().isEmpty())
        partialFile.remove();
    partialFile.setFileName(QString());
    QFile::remove(partialFilePath());
}

void Downloader::report(const QString &filepath)
{
    if (transferReported)
        return;
    transferReported = true;
    emit downloadFinished(urlId, filepath);
}

QString Downloader::finalFilePath() const
{
    return downloadFolder.filePath(fileName);
}

QString Downloader::partialFilePath() const
{
    return downloadFolder.filePath(fileName + PARTIAL_DOWN);
}

void Downloader::updateProgress(qint64 received, qint64 total)
{
    form->progressBar->setMinimum(0);
    if (total > 0) {
        form->progressBar->setMaximum(100);
        form->progressBar->setValue(DownloadTexts::progressPercent(received, total));
        calculateSizes(received, total);
        calculateTimeRemaining(received, total);
    } else {
        form->progressBar->setMaximum(0);
        form->progressBar->setValue(-1);
        form->downloadLabel->setText(DownloadTexts::unknownSizeStatusText());
        form->timeLabel->setText(DownloadTexts::unknownTimeRemainingText());
    }
    saveFile(received, total);
}

void Downloader::calculateSizes(qint64 received, qint64 total)
{
    form->downloadLabel->setText(DownloadTexts::sizesStatusText(received, total));
}

void Downloader::calculateTimeRemaining(qint64 received, qint64 total)
{
    const quint32 elapsed = secondsSinceEpoch() - transferStart;
    const QString text = DownloadTexts::estimatedTimeRemainingText(received, total, elapsed);
    if (!text.isNull())
        form->timeLabel->setText(text);
}

qreal Downloader::round(const qreal &input)
{
    return DownloadTexts::roundToHundredths(input);
}

void Downloader::installUpdate()
{
    if (customInstallProcedures)
        return;

    form->stopButton->setText(tr("Close"));
    form->downloadLabel->setText(tr("Download complete!"));
    form->timeLabel->setText(tr("The installer opens separately") + QStringLiteral("..."));

    const QString heading =
        mandatory ? tr("In order to install the update, you may need to quit the application. "
                       "This is a mandatory update, exiting now will close the application.")
                  : tr("In order to install the update, you may need to quit the application.");
    QMessageBox prompt;
    prompt.setIcon(QMessageBox::Question);
    prompt.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    prompt.setDefaultButton(QMessageBox::Ok);
    prompt.setInformativeText(tr("Click \"OK\" to begin installing the update"));
    prompt.setText(QStringLiteral("<h3>") + heading + QStringLiteral("</h3>"));

    if (prompt.exec() == QMessageBox::Ok) {
        openDownload();
        return;
    }
    if (mandatory)
        QCoreApplication::quit();
    form->openButton->setEnabled(true);
    form->openButton->show();
    form->timeLabel->setText(tr("Click the \"Open\" button to apply the update"));
}

void Downloader::openDownload()
{
    if (!fileName.isEmpty()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(finalFilePath()));
        return;
    }
    QMessageBox::critical(this, tr("Error"), tr("Cannot find downloaded update!"),
                          QMessageBox::Close, QMessageBox::NoButton);
}

void Downloader::authenticate(QNetworkReply *reply, QAuthenticator *authenticator)
{
    Q_UNUSED(reply);
    AuthenticateDialog dialog(this);
    dialog.setUserName(authenticator->user());
    dialog.setPassword(authenticator->password());
    if (dialog.exec() == QDialog::Accepted) {
        authenticator->setUser(dialog.userName());
        authenticator->setPassword(dialog.password());
    }
}
