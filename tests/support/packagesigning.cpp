/*
 * Signs test packages and reads the test keys, with one set of functions over two implementations.
 * sign() and signDelta() both go through runSigner(), whose signature on Windows covers a short
 * text with the module key, the version and the package's SHA-256, built here and signed with
 * OpenSSL's library. Elsewhere runSigner() hands the package to the signing script in a temporary
 * file. A failure comes back as an empty string, so callers have to check for one.
 */
#include "packagesigning.h"

#include "patience.h"

#include <QDebug>
#include <QFile>
#ifdef Q_OS_WIN
#include <QCryptographicHash>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#else
#include <QProcess>
#include <QTemporaryFile>
#endif

namespace PackageSigning {

QString privateKeyPath(const QString &keyName)
{
    // The macro has to be a string literal, as it is joined with the rest at compile time.
    return QStringLiteral(TOLVAR_SIGNING_KEYS "/%1.pem").arg(keyName);
}

QByteArray publicKey(const QString &keyName)
{
    QFile file(QStringLiteral(TOLVAR_SIGNING_KEYS "/%1.pub").arg(keyName));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "cannot read" << file.fileName();
        return QByteArray();
    }
    // Without the trimming, a newline at the file's end would make the key differ from the same
    // key held without one.
    return file.readAll().trimmed();
}

#ifdef Q_OS_WIN
namespace {

using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The private key in the PEM file at `path`, read with OpenSSL's library; none when it cannot.
PrivateKey readPrivateKey(const QString &path)
{
    QFile keyFile(path);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        qWarning() << "cannot read" << path;
        return PrivateKey(nullptr, &EVP_PKEY_free);
    }
    const QByteArray pem = keyFile.readAll();
    // The BIO reads straight from `pem` without copying it, so `pem` has to stay alive until the
    // key is parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())),
                                                  &BIO_free);
    // Text that OpenSSL cannot parse gives a null key, which both callers test for.
    return PrivateKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                      &EVP_PKEY_free);
}

} // namespace

QByteArray publicKeyOfFile(const QString &path)
{
    const PrivateKey key = readPrivateKey(path);
    unsigned char raw[32];
    // Goes in as the room in `raw` and comes back as the bytes written. An Ed25519 public key has
    // exactly 32, which make 44 base64 characters.
    size_t length = sizeof raw;
    // The type is checked first because an X25519 key also has 32 raw bytes and would otherwise
    // pass.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != sizeof raw)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(raw), qsizetype(length)).toBase64();
}
#else
QByteArray publicKeyOfFile(const QString &path)
{
    QProcess openssl;
    // The DER form of an Ed25519 public key ends in the 32 raw key bytes, which tail cuts off. The
    // path arrives as $1 (the "-" fills $0), so spaces or quotes in it are not read as shell text.
    openssl.start(QStringLiteral("bash"),
                  {QStringLiteral("-c"),
                   QStringLiteral("openssl pkey -in \"$1\" -pubout -outform DER | tail -c 32 | "
                                  "base64 -w0"),
                   QStringLiteral("-"), path});
    if (!openssl.waitForFinished(PATIENCE_MS) || openssl.exitStatus() != QProcess::NormalExit ||
        openssl.exitCode() != 0) {
        qWarning() << "openssl cannot read" << path << openssl.readAllStandardError();
        return QByteArray();
    }
    return openssl.readAllStandardOutput();
}
#endif

namespace {

#ifdef Q_OS_WIN
// Windows has no bash, sha256sum or openssl command for scripts/sign-package: the same text is
// made here and signed with OpenSSL's library, as `openssl pkeyutl -sign -rawin` does. The text
// is written out again rather than taken from the loader's code, so that a fault there still
// shows as a refused signature.
QString signText(const QString &keyName, const QByteArray &text)
{
    const PrivateKey key = readPrivateKey(privateKeyPath(keyName));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // An Ed25519 signature has 64 bytes, 88 characters in base64.
    unsigned char signature[64];
    size_t length = sizeof signature;
    // Ed25519 does its own hashing, so the digest argument is null, and it signs the whole text in
    // one call instead of taking it in pieces.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char *>(text.constData()),
                       size_t(text.size())) != 1) {
        qWarning() << "signing with" << privateKeyPath(keyName) << "failed";
        return QString();
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(signature), qsizetype(length)).toBase64());
}

QString runSigner(const QStringList &options, const QString &keyName, const QString &moduleKey,
                  const QString &version, const QByteArray &package)
{
    // Lower-case hex, 64 characters, the form sha256sum prints too.
    const QByteArray digest = QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex();
    QByteArray text;
    // `options` is either empty or "--from" with a version, so two entries mean a delta. Its text
    // has another first line and a "from" line, which keeps a package's signature from fitting a
    // delta. The last newline is signed as well.
    if (options.size() == 2)
        text = "tolvar-delta-v1\nkey=" + moduleKey.toUtf8() + "\nfrom=" + options.at(1).toUtf8() +
               "\nversion=" + version.toUtf8() + "\nsha256=" + digest + "\n";
    else
        text = "tolvar-package-v1\nkey=" + moduleKey.toUtf8() + "\nversion=" + version.toUtf8() +
               "\nsha256=" + digest + "\n";
    return signText(keyName, text);
}
#else
QString runSigner(const QStringList &options, const QString &keyName, const QString &moduleKey,
                  const QString &version, const QByteArray &package)
{
    QTemporaryFile packageFile;
    // The flush puts the bytes into the file before another process opens it by name. The file is
    // removed when packageFile goes out of scope, so it has to live until the signer has ended.
    if (!packageFile.open() || packageFile.write(package) != package.size() ||
        !packageFile.flush()) {
        qWarning() << "cannot write the package to sign";
        return QString();
    }
    QProcess signer;
    // The options come before the positional arguments: private key, module key, version, package
    // file.
    signer.start(QStringLiteral("bash"), QStringList{QStringLiteral(TOLVAR_SIGN_PACKAGE_SCRIPT)}
                                             << options
                                             << QStringList{privateKeyPath(keyName), moduleKey,
                                                            version, packageFile.fileName()});
    if (!signer.waitForFinished(PATIENCE_MS) || signer.exitStatus() != QProcess::NormalExit ||
        signer.exitCode() != 0) {
        qWarning() << "sign-package failed:" << signer.readAllStandardError();
        return QString();
    }
    return QString::fromLatin1(signer.readAllStandardOutput().trimmed());
}
#endif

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
