#pragma once

#include <QByteArray>
#include <QString>

// Signing as a vendor does it with standard tools: scripts/sign-package (sha256sum, printf,
// openssl). The keys are test keys in tests/data/signing: "vendor" and "other".
namespace PackageSigning {

QString privateKeyPath(const QString &keyName);
// Base64 of the key's 32-byte public key, as a loader is built with it.
QByteArray publicKey(const QString &keyName);
// Base64 of the 32-byte public key of the Ed25519 private key in the PEM file `path`, as
// OpenSSL reads it (the openssl command; its library on Windows); empty when it cannot.
QByteArray publicKeyOfFile(const QString &path);
// The base64 signature of `package` as module `moduleKey` in version `version`; empty (with a
// warning) when the signing tools fail.
QString sign(const QString &keyName, const QString &moduleKey, const QString &version,
             const QByteArray &package);
// The base64 signature of the delta package `delta` that turns `moduleKey`'s version `from`
// into `version` (scripts/sign-package --from).
QString signDelta(const QString &keyName, const QString &moduleKey, const QString &from,
                  const QString &version, const QByteArray &delta);

} // namespace PackageSigning
