/*
 * Builds the texts that package signatures cover and checks Ed25519 signatures over them. The two
 * verification functions, for whole packages and for deltas, each form their message and any
 * reason it is unacceptable, then hand both to signatureFailure(), which does the checks in one
 * order for both. Results are reasons in words: an empty string means the signature holds, so a
 * caller must treat any other text as a refusal.
 */
#include "packagesignature.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct PkeyDeleter
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

bool ed25519Verifies(const QByteArray &publicKey, const QByteArray &message,
                     const QByteArray &signature)
{
    // OpenSSL returns null for a key of the wrong length, which the test below turns into a failed
    // verification.
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        size_t(publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!key || !context)
        return false;
    // Ed25519 hashes the message itself: no digest is named here.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The result is 1 for a valid signature, 0 for one that does not match and possibly negative
    // for other errors, so it must be compared with 1; a plain truth test would accept an error.
    // Ed25519 works in this one-shot form only, not through separate update and final calls.
    return EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char *>(signature.constData()),
                            size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.constData()),
                            size_t(message.size())) == 1;
}

// Why `signatureBase64` is not a valid signature of `message`; `problem` is why the message
// could not be formed, if it could not.
QString signatureFailure(const QByteArray &publicKeyBase64, const QString &problem,
                         const QByteArray &sha256, const QByteArray &message,
                         const QString &signatureBase64, const QString &what)
{
    // Running the same check that can be made before a download keeps the reasons for a malformed
    // key or signature identical in both places.
    const QString formProblem =
        PackageSignature::signatureFormProblem(publicKeyBase64, signatureBase64);
    if (!formProblem.isEmpty())
        return formProblem;
    const std::optional<QByteArray> publicKey =
        PackageSignature::decodeBase64(publicKeyBase64, PackageSignature::PUBLIC_KEY_SIZE);
    const std::optional<QByteArray> signature =
        PackageSignature::decodeBase64(signatureBase64.toUtf8(), PackageSignature::SIGNATURE_SIZE);
    // Both texts have just passed the same decoding, so this mainly guards the dereferences below.
    if (!publicKey || !signature)
        return QStringLiteral("the key or the signature cannot be decoded");
    // The caller has built the message even when its parts are unacceptable, so this must come
    // before the signature is tried: a signature might well match an ambiguous text.
    if (!problem.isEmpty())
        return problem;
    // An empty digest, which is what fileSha256() returns on failure, is stopped here.
    if (sha256.size() != PackageSignature::DIGEST_SIZE)
        return QStringLiteral("the package digest is not a SHA-256 digest");
    if (!ed25519Verifies(*publicKey, message, *signature))
        return QStringLiteral("the signature does not hold for this package as %1").arg(what);
    return QString();
}

} // namespace

namespace PackageSignature {

QByteArray signedMessage(const QString &moduleKey, const QString &version, const QByteArray &sha256)
{
    // Every byte counts, including the last line break: any change here invalidates the signatures
    // already made. The first line differs from that of a delta, so a signature for one kind does
    // not hold for the other.
    return QByteArrayLiteral("tolvar-package-v1\nkey=") + moduleKey.toUtf8() +
           QByteArrayLiteral("\nversion=") + version.toUtf8() + QByteArrayLiteral("\nsha256=") +
           sha256.toHex() + QByteArrayLiteral("\n");
}

QString messageProblem(const QString &moduleKey, const QString &version)
{
    if (moduleKey.isEmpty())
        return QStringLiteral("the module key is empty");
    if (hasLineBreak(moduleKey))
        return QStringLiteral("the module key contains a line break");
    // Only the key must be non-empty; an empty version still forms a message.
    if (hasLineBreak(version))
        return QStringLiteral("the version contains a line break");
    return QString();
}

std::optional<QByteArray> decodeBase64(const QByteArray &text, qsizetype size)
{
    // Without the abort option Qt skips characters outside the alphabet instead of reporting them.
    const QByteArray::FromBase64Result result = QByteArray::fromBase64Encoding(
        text, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Encoding again and comparing finds texts that decode to the right bytes but are not their
    // standard form. 32 bytes take 44 characters, and the last one before the "=" has 2 spare
    // bits; if they are not zero, the text encoded again differs.
    if (!result || result.decoded.size() != size || result.decoded.toBase64() != text)
        return std::nullopt;
    return result.decoded;
}

QString signatureFormProblem(const QByteArray &publicKeyBase64, const QString &signatureBase64)
{
    if (!decodeBase64(publicKeyBase64, PUBLIC_KEY_SIZE))
        return QStringLiteral("the loader's package public key is not base64 of 32 bytes");
    // An empty text would fail the decoding below too; testing it first gives a missing signature
    // its own reason.
    if (signatureBase64.isEmpty())
        return QStringLiteral("the appcast gives no signature for the package");
    if (!decodeBase64(signatureBase64.toUtf8(), SIGNATURE_SIZE))
        return QStringLiteral("the appcast's signature is not base64 of 64 bytes");
    return QString();
}

QString verificationFailure(const QByteArray &publicKeyBase64, const QString &moduleKey,
                            const QString &version, const QByteArray &sha256,
                            const QString &signatureBase64)
{
    return signatureFailure(publicKeyBase64, messageProblem(moduleKey, version), sha256,
                            signedMessage(moduleKey, version, sha256), signatureBase64,
                            QStringLiteral("module \"%1\" version \"%2\"").arg(moduleKey, version));
}

QByteArray deltaSignedMessage(const QString &moduleKey, const QString &baseVersion,
                              const QString &version, const QByteArray &sha256)
{
    // The "from" line ties the signature to one base version, so the same delta bytes offered for
    // another base do not verify.
    return QByteArrayLiteral("tolvar-delta-v1\nkey=") + moduleKey.toUtf8() +
           QByteArrayLiteral("\nfrom=") + baseVersion.toUtf8() + QByteArrayLiteral("\nversion=") +
           version.toUtf8() + QByteArrayLiteral("\nsha256=") + sha256.toHex() +
           QByteArrayLiteral("\n");
}

QString deltaVerificationFailure(const QByteArray &publicKeyBase64, const QString &moduleKey,
                                 const QString &baseVersion, const QString &version,
                                 const QByteArray &sha256, const QString &signatureBase64)
{
    QString problem = messageProblem(moduleKey, version);
    // The first problem found is kept, so a fault in the key or the version is reported ahead of
    // one in the base version.
    if (problem.isEmpty() && hasLineBreak(baseVersion))
        problem = QStringLiteral("the base version contains a line break");
    return signatureFailure(publicKeyBase64, problem, sha256,
                            deltaSignedMessage(moduleKey, baseVersion, version, sha256),
                            signatureBase64,
                            QStringLiteral("a delta of module \"%1\" from \"%2\" to \"%3\"")
                                .arg(moduleKey, baseVersion, version));
}

} // namespace PackageSignature
