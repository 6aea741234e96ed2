#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

// The vendor's Ed25519 private key, kept in a PEM file (PKCS#8, the form `openssl genpkey
// -algorithm ed25519` writes and `openssl pkeyutl` reads), for signing packages.
class SigningKey
{
public:
    // Makes a new key pair and writes its private key to `path`, readable and writable by the
    // owner only from the moment the file exists. An existing file is never replaced: it may
    // be the key that every installed loader trusts.
    static bool generate(const QString &path, SigningKey *key, QString *error);
    static bool load(const QString &path, SigningKey *key, QString *error);

    bool isNull() const { return !pkey; }
    // Base64 of the 32-byte public key: the loader's TOLVAR_PACKAGE_PUBLIC_KEY.
    QByteArray publicKeyBase64() const;
    // Base64 of the 64-byte signature of `message`; empty if signing fails.
    QByteArray sign(const QByteArray &message) const;

private:
    std::shared_ptr<evp_pkey_st> pkey;
};
