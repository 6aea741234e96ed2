/*
 * Makes, loads and uses an Ed25519 key through OpenSSL's EVP interface. Generating and loading
 * both store a shared EVP_PKEY in the caller's SigningKey as their last step, so after a failure
 * that object still holds what it held before and the error text is set. Signing and reading the
 * public key work on this shared handle and return an empty array when there is none.
 */
#include "signingkey.h"

#include <QFile>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct BioDeleter
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct MdContextDeleter
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// EVP_PKEY_free accepts null, so the result of a failed OpenSSL call can be passed straight in;
// the pointer returned then tests false.
std::shared_ptr<EVP_PKEY> adopt(EVP_PKEY *key)
{
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The PEM text of a private key; the bytes live only in memory until they reach the file.
QByteArray privateKeyPem(EVP_PKEY *key)
{
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return QByteArray();
    char *data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied into the QByteArray
    // before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? QByteArray(data, size) : QByteArray();
}

} // namespace

bool SigningKey::generate(const QString &path, SigningKey *key, QString *error)
{
    std::shared_ptr<EVP_PKEY> made = adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    const QByteArray pem = made ? privateKeyPem(made.get()) : QByteArray();
    if (pem.isEmpty()) {
        *error = QStringLiteral("cannot make an Ed25519 key pair");
        return false;
    }

    QFile file(path);
    // NewOnly with owner-only permissions: the file is created that way, never widened later.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        *error =
            file.exists()
                ? QStringLiteral("the key file \"%1\" exists already; it is not replaced").arg(path)
                : QStringLiteral("cannot create the key file \"%1\": %2")
                      .arg(path, file.errorString());
        return false;
    }
    // write() may only fill QFile's buffer, so flush() is needed to learn of a full disk here. A
    // half-written file is removed because NewOnly would refuse the next attempt at the same path.
    if (file.write(pem) != pem.size() || !file.flush()) {
        *error =
            QStringLiteral("cannot write the key file \"%1\": %2").arg(path, file.errorString());
        file.close();
        file.remove();
        return false;
    }
    file.close();
    key->pkey = made;
    return true;
}

bool SigningKey::load(const QString &path, SigningKey *key, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error =
            QStringLiteral("cannot read the signing key \"%1\": %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    // The BIO reads from `pem` without copying it, so `pem` has to outlive the BIO.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    std::shared_ptr<EVP_PKEY> loaded =
        adopt(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Keys of other types, such as RSA, parse just as well, so the type is checked separately.
    if (!loaded || EVP_PKEY_get_base_id(loaded.get()) != EVP_PKEY_ED25519) {
        *error =
            QStringLiteral("the signing key \"%1\" is not an Ed25519 private key in PEM").arg(path);
        return false;
    }
    key->pkey = loaded;
    return true;
}

QByteArray SigningKey::publicKeyBase64() const
{
    if (!pkey)
        return QByteArray();
    QByteArray raw(32, Qt::Uninitialized);
    size_t size = size_t(raw.size());
    if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char *>(raw.data()),
                                    &size) != 1 ||
        size != 32) {
        return QByteArray();
    }
    return raw.toBase64();
}

QByteArray SigningKey::sign(const QByteArray &message) const
{
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so no digest is named, and the message has to be signed in one
    // EVP_DigestSign call rather than piece by piece.
    if (!pkey || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return QByteArray();
    }
    QByteArray signature(64, Qt::Uninitialized);
    // Goes in as the room available and comes back as the bytes written; 64 bytes become 88 Base64
    // characters.
    size_t size = size_t(signature.size());
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        size != 64) {
        return QByteArray();
    }
    return signature.toBase64();
}
