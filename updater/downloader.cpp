#include "downloader.h"

#include "authenticatedialog.h"
#include "downloadtexts.h"
#include "packagefilename.h"
#include "proxycredentials.h"
#include "savedpackages.h"
#include "ui_downloader.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QMessageBox>

namespace {

quint32 secondsSinceEpoch()
{
    return quint32(QDateTime::currentSecsSinceEpoch());
}

} // namespace

Downloader::Downloader(QWidget *parent)
    : QWidget(parent)
    , form(new Ui::Downloader)
    , transfer(new PackageTransfer(this))
{
    Q_INIT_RESOURCE(updater);
    form->setupUi(this);

    form->updater_icon->setFixedSize(48, 48);
    form->updater_icon->setScaledContents(true);
    if (auto *topRow = qobject_cast<QHBoxLayout *>(form->widget->layout()))
        topRow->setSpacing(16);

    downloadFolder.setPath(SavedPackages::defaultFolder());

    // No close button: the stop button is the only way out, so every stop is confirmed and
    // reported.
    setWindowIcon(QIcon());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);

    form->openButton->setEnabled(false);
    form->openButton->hide();

    connect(form->stopButton, &QPushButton::clicked, this, &Downloader::cancelDownload);
    connect(form->openButton, &QPushButton::clicked, this, &Downloader::installUpdate);

    transfer->setQuestions(this);
    connect(transfer, &PackageTransfer::attemptStarted, this, &Downloader::showAttempt);
    connect(transfer, &PackageTransfer::progress, this, &Downloader::updateProgress);
    connect(transfer, &PackageTransfer::fileNameChanged, this, &Downloader::metaDataChanged);
    connect(transfer, &PackageTransfer::finished, this, &Downloader::finished);

    if (layout())
        layout()->activate();
    setFixedSize(minimumSizeHint());
}

Downloader::~Downloader()
{
    delete form;
    form = nullptr;
    // The transfer keeps what can be continued by the next start, and reports nothing more.
    disconnect(transfer, nullptr, this, nullptr);
    transfer->setQuestions(nullptr);
    delete transfer;
    transfer = nullptr;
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

void Downloader::setLimits(const DownloadLimits &limits)
{
    transfer->setLimits(limits);
}

void Downloader::setUrlId(const QString &url)
{
    urlId = url;
}

void Downloader::startDownload(const QUrl &url)
{
    ++transferNumber;
    TransferRequest request;
    request.url = url;
    request.fileName = fileName;
    request.expectation = packageExpectation;
    request.package = packageExpectation.baseVersion.isEmpty() ? TransferResult::Package::Full
                                                               : TransferResult::Package::Delta;
    request.requester = urlId;
    transfer->setDownloadFolder(downloadFolder.absolutePath());
    transfer->setUserAgent(userAgent);
    transfer->start(request);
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

// Each attempt of a transfer, the first and every retry or redirect, starts here.
void Downloader::showAttempt(qint64 bytesOnDisk, qint64 totalSize)
{
    form->stopButton->setText(tr("停止"));
    form->timeLabel->setText(tr("剩余时间") + QStringLiteral(": ") + tr("未知"));
    // A try that continues shows what is already on disk from its first moment, so the bar
    // does not drop to nothing and climb back between two tries.
    if (bytesOnDisk > 0 && totalSize > 0) {
        form->progressBar->setRange(0, 100);
        form->progressBar->setValue(DownloadTexts::progressPercent(bytesOnDisk, totalSize));
        calculateSizes(bytesOnDisk, totalSize);
    } else {
        form->progressBar->setValue(0);
        form->downloadLabel->setText(tr("正在下载中..."));
    }
    transferStart = secondsSinceEpoch();
    showNormal();
}

void Downloader::finished()
{
    const TransferResult outcome = transfer->result();
    if (!outcome.succeeded()) {
        // No message: the window stays with its last texts until the user leaves it.
        emit downloadFinished(urlId, QString());
        return;
    }
    fileName = QFileInfo(outcome.filePath).fileName();
    const quint64 thisTransfer = transferNumber;
    emit downloadFinished(urlId, outcome.filePath);
    if (thisTransfer != transferNumber)
        return; // the owner started the next transfer from its handler
    installUpdate();
    if (thisTransfer != transferNumber)
        return;
    hide();
}

void Downloader::metaDataChanged()
{
    // The server's name replaces the owner's from now on, for the report and the open button.
    fileName = transfer->fileName();
}

void Downloader::cancelDownload()
{
    if (!transfer->isRunning()) {
        const quint64 thisTransfer = transferNumber;
        // A transfer that has ended was reported already; this reports only one still owed.
        transfer->stop();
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

    // The transfer may have ended while the question was open; then it has been reported and
    // there is nothing left to stop.
    const quint64 thisTransfer = transferNumber;
    transfer->stop();
    if (thisTransfer != transferNumber)
        return;
    hide();
    if (mandatory)
        QCoreApplication::quit();
}

void Downloader::saveFile(qint64 received, qint64 total)
{
    Q_UNUSED(received);
    Q_UNUSED(total);
    transfer->storeBufferedData();
}

QString Downloader::finalFilePath() const
{
    return downloadFolder.filePath(fileName);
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

void Downloader::askServerLogin(const QUrl &location, QAuthenticator *authenticator)
{
    Q_UNUSED(location);
    authenticate(nullptr, authenticator);
}

void Downloader::askProxyLogin(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    ProxyCredentials::answer(this, proxy, authenticator);
}
