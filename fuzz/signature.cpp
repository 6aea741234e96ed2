// Whatever an appcast holds where the signature belongs, and whatever a build was given as the
// public key, must be judged without a crash; only the one canonical base64 text of the right
// length may ever be taken, and nothing malformed may pass the check.
#include "fuzzsupport.h"

#include "packagesignature.h"

#include <QCryptographicHash>
#include <QString>

namespace {

void checkStrictBase64(const QByteArray &text, qsizetype size)
{
    const std::optional<QByteArray> decoded = PackageSignature::decodeBase64(text, size);
    if (!decoded)
        return;
    FUZZ_CHECK(decoded->size() == size, "decoded %lld bytes where %lld were asked for",
               static_cast<long long>(decoded->size()), static_cast<long long>(size));
    FUZZ_CHECK(decoded->toBase64() == text, "a text that is not the canonical base64 was taken");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    return 0;
}

// Four lines: public key, module key, version, signature; the package is the whole input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = splitFuzzInput(data, size, 4);
    const QByteArray &publicKey = parts.at(0);
    const QString moduleKey = QString::fromUtf8(parts.at(1));
    const QString version = QString::fromUtf8(parts.at(2));
    const QString signature = QString::fromUtf8(parts.at(3));

    for (const QByteArray &text : {publicKey, parts.at(3)}) {
        checkStrictBase64(text, PackageSignature::PUBLIC_KEY_SIZE);
        checkStrictBase64(text, PackageSignature::SIGNATURE_SIZE);
    }

    const QByteArray digest =
        QCryptographicHash::hash(fuzzBytes(data, size), QCryptographicHash::Sha256);
    const QString reason =
        PackageSignature::verificationFailure(publicKey, moduleKey, version, digest, signature);
    if (reason.isEmpty()) {
        FUZZ_CHECK(PackageSignature::decodeBase64(publicKey, PackageSignature::PUBLIC_KEY_SIZE),
                   "a malformed public key passed");
        FUZZ_CHECK(
            PackageSignature::decodeBase64(signature.toUtf8(), PackageSignature::SIGNATURE_SIZE),
            "a malformed signature passed");
        FUZZ_CHECK(PackageSignature::messageProblem(moduleKey, version).isEmpty(),
                   "a key or version with a line break passed");
    }
    return 0;
}
