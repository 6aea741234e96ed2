/*
 * Signs test packages by running an external bash script instead of computing signatures here.
 * Both signing functions go through runSigner(), which writes the bytes to a temporary file,
 * passes its path with the key path, module key and version, and returns the script's trimmed
 * output. Failures are logged and come back as an empty value, so callers have to check for that.
 */
#include "packagesigning.h"

#include "patience.h"

#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>

namespace PackageSigning {

QString privateKeyPath(const QString &keyName)
{
    return QStringLiteral(TOLVAR_SIGNING_KEYS "/%1.pem").arg(keyName);
}

QByteArray publicKey(const QString &keyName)
{
    QFile file(QStringLiteral(TOLVAR_SIGNING_KEYS "/%1.pub").arg(keyName));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "cannot read" << file.fileName();
        return QByteArray();
    }
    return file.readAll().trimmed();
}

namespace {

QString runSigner(const QStringList &options, const QString &keyName, const QString &moduleKey,
                  const QString &version, const QByteArray &package)
{
    QTemporaryFile packageFile;
    // The script reads the file by name from another process, so buffered bytes must be flushed
    // before it starts.
    if (!packageFile.open() || packageFile.write(package) != package.size() ||
        !packageFile.flush()) {
        qWarning() << "cannot write the package to sign";
        return QString();
    }
    QProcess signer;
    signer.start(QStringLiteral("bash"), QStringList{QStringLiteral(TOLVAR_SIGN_PACKAGE_SCRIPT)}
                                             << options
                                             << QStringList{privateKeyPath(keyName), moduleKey,
                                                            version, packageFile.fileName()});
    // waitForFinished() also returns false when bash could not be started, so that case needs no
    // check of its own.
    if (!signer.waitForFinished(PATIENCE_MS) || signer.exitStatus() != QProcess::NormalExit ||
        signer.exitCode() != 0) {
        qWarning() << "sign-package failed:" << signer.readAllStandardError();
        return QString();
    }
    return QString::fromLatin1(signer.readAllStandardOutput().trimmed());
}

} // namespace

QString sign(const QString &keyName, const QString &moduleKey, const QString &version,
             const QByteArray &package)
{
    return runSigner({}, keyName, moduleKey, version, package);
}

QString signDelta(const QString &keyName, const QString &moduleKey, const QString &from,
                  const QString &version, const QByteArray &delta)
{
    return runSigner({QStringLiteral("--from"), from}, keyName, moduleKey, version, delta);
}

} // namespace PackageSigning
