#include "packageverifier.h"

#include "packagesignature.h"

#include <openssl/evp.h>

void PackageVerifier::ContextDeleter::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

PackageVerifier::PackageVerifier() = default;

PackageVerifier::~PackageVerifier() = default;

void PackageVerifier::start(const PackageExpectation &expectation)
{
    expected = expectation;
    digest.reset();
    digestBroken = false;
    if (!isRequired())
        return;
    // OpenSSL's SHA-256 uses the processor's SHA instructions where there are any; a gigabyte
    // package then costs well under a second on top of its transfer.
    digest.reset(EVP_MD_CTX_new());
    digestBroken = !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1;
}

void PackageVerifier::addData(QByteArrayView data)
{
    if (!isRequired() || digestBroken || data.isEmpty())
        return;
    if (!digest || EVP_DigestUpdate(digest.get(), data.data(), size_t(data.size())) != 1)
        digestBroken = true;
}

QString PackageVerifier::finish()
{
    if (!isRequired())
        return QString();

    QByteArray sha256(PackageSignature::digestSize, Qt::Uninitialized);
    unsigned int length = 0;
    const bool computed =
        digest && !digestBroken &&
        EVP_DigestFinal_ex(digest.get(), reinterpret_cast<unsigned char *>(sha256.data()),
                           &length) == 1 &&
        length == unsigned(PackageSignature::digestSize);
    digest.reset();
    digestBroken = true;
    if (!computed)
        return QStringLiteral("the package's SHA-256 digest could not be computed");

    if (!expected.baseVersion.isEmpty()) {
        return PackageSignature::deltaVerificationFailure(expected.publicKey, expected.moduleKey,
                                                          expected.baseVersion, expected.version,
                                                          sha256, expected.signature);
    }
    return PackageSignature::verificationFailure(expected.publicKey, expected.moduleKey,
                                                 expected.version, sha256, expected.signature);
}
