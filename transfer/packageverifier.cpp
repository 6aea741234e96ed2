/*
 * Hashes a package piece by piece between start() and finish(), then passes the digest with the
 * expected key, module and version to PackageSignature, whose failure text becomes the verdict.
 */
#include "packageverifier.h"

#include "filedigest.h"
#include "packagesignature.h"

PackageVerifier::PackageVerifier() = default;

// Defined here because destroying the unique_ptr needs the complete Sha256, which the header only
// forward-declares.
PackageVerifier::~PackageVerifier() = default;

void PackageVerifier::start(const PackageExpectation &expectation)
{
    expected = expectation;
    digest.reset();
    if (!isRequired())
        return;
    // The processor's SHA instructions, where there are any: a gigabyte package then costs
    // well under a second on top of its transfer.
    digest = std::make_unique<Sha256>();
}

void PackageVerifier::addData(QByteArrayView data)
{
    if (digest)
        digest->add(data);
}

QString PackageVerifier::finish()
{
    if (!isRequired())
        return QString();

    // After an earlier finish() the digest is null, so the empty array fails the size check below
    // and gives an error text, not acceptance.
    const QByteArray sha256 = digest ? digest->result() : QByteArray();
    digest.reset();
    if (sha256.size() != PackageSignature::DIGEST_SIZE)
        return QStringLiteral("the package's SHA-256 digest could not be computed");

    // A delta's check also takes the base version.
    if (!expected.baseVersion.isEmpty()) {
        return PackageSignature::deltaVerificationFailure(expected.publicKey, expected.moduleKey,
                                                          expected.baseVersion, expected.version,
                                                          sha256, expected.signature);
    }
    return PackageSignature::verificationFailure(expected.publicKey, expected.moduleKey,
                                                 expected.version, sha256, expected.signature);
}
