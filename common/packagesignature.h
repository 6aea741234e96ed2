#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Ed25519 signatures over module packages. A vendor signs, for each published package, a short
// text that binds the package's SHA-256 digest to the module key and to the version the appcast
// names, so that a validly signed package can be installed neither as another module nor as
// another version.
namespace PackageSignature {

constexpr qsizetype PUBLIC_KEY_SIZE = 32;
constexpr qsizetype SIGNATURE_SIZE = 64;
constexpr qsizetype DIGEST_SIZE = 32;

// The exact bytes that are signed, UTF-8:
//   "tolvar-package-v1\nkey=KEY\nversion=VERSION\nsha256=HEX\n"
// with HEX the digest in lower-case hexadecimal.
QByteArray signedMessage(const QString &moduleKey, const QString &version,
                         const QByteArray &sha256);

// The exact bytes signed for a delta package, which turns the module's version `baseVersion`
// into `version`; binding the base keeps a delta from being applied to any other version:
//   "tolvar-delta-v1\nkey=KEY\nfrom=BASE\nversion=VERSION\nsha256=HEX\n"
QByteArray deltaSignedMessage(const QString &moduleKey, const QString &baseVersion,
                              const QString &version, const QByteArray &sha256);

// Why the message for this key and version cannot be formed; empty when it can. A line break
// in either would let one signed text be read as several (key, version) pairs.
QString messageProblem(const QString &moduleKey, const QString &version);

// Standard base64 with padding that decodes to exactly `size` bytes and is the one text that
// encodes them: white space, the URL-safe alphabet, a missing "=" or stray low bits all give
// nothing.
std::optional<QByteArray> decodeBase64(const QByteArray &text, qsizetype size);

// Why no package at all can pass the checks below with this key and this signature: a key
// or a signature that is not base64 of the right size, or no signature; empty when one could.
// Decided from the appcast alone, before anything is offered or downloaded.
QString signatureFormProblem(const QByteArray &publicKeyBase64, const QString &signatureBase64);

// Why `signatureBase64` is not a valid signature by `publicKeyBase64` of the package with
// digest `sha256` as module `moduleKey` in version `version`; empty when it is.
QString verificationFailure(const QByteArray &publicKeyBase64, const QString &moduleKey,
                            const QString &version, const QByteArray &sha256,
                            const QString &signatureBase64);

// The same for a delta package from `baseVersion` to `version`.
QString deltaVerificationFailure(const QByteArray &publicKeyBase64, const QString &moduleKey,
                                 const QString &baseVersion, const QString &version,
                                 const QByteArray &sha256, const QString &signatureBase64);

} // namespace PackageSignature
