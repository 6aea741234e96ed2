/*
 * Computes SHA-256 digests: incrementally through OpenSSL for files, in one call through Qt for
 * short data. A failure at any step sets `broken`, after which add() does nothing and result()
 * returns an empty array, so callers need to check only the end result. An object gives one digest
 * and cannot be used again.
 */
#include "filedigest.h"

#include <QCryptographicHash>
#include <QFile>

#include <openssl/evp.h>

namespace {

// Memory use stays at this one buffer however large the file is.
constexpr qint64 READ_PIECE = 1024 * 1024;

} // namespace

void Sha256::ContextDeleter::operator()(evp_md_ctx_st *context) const
{
    EVP_MD_CTX_free(context);
}

Sha256::Sha256()
    : context(EVP_MD_CTX_new())
{
    broken = !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView data)
{
    if (broken || data.isEmpty())
        return;
    if (EVP_DigestUpdate(context.get(), data.data(), size_t(data.size())) != 1)
        broken = true;
}

QByteArray Sha256::result()
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    // `broken` has to be tested first, because the context may be null when it is set.
    if (broken ||
        EVP_DigestFinal_ex(context.get(), reinterpret_cast<unsigned char *>(digest.data()),
                           &length) != 1 ||
        length != 32) {
        broken = true;
        return QByteArray();
    }
    broken = true; // the context is spent
    return digest;
}

QByteArray bytesSha256(QByteArrayView data)
{
    // Short texts (a folder's name at every start) through Qt's own code: OpenSSL's first use
    // loads its configuration and providers, about 2 MiB that a start would otherwise pay for
    // a few dozen bytes.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

QByteArray fileSha256(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return QByteArray();
    }
    Sha256 digest;
    QByteArray piece(READ_PIECE, Qt::Uninitialized);
    for (;;) {
        const qint64 count = file.read(piece.data(), piece.size());
        // A read that fails midway gives no digest, rather than one of the part read so far.
        if (count < 0) {
            if (error)
                *error = file.errorString();
            return QByteArray();
        }
        if (count == 0)
            break;
        digest.add(QByteArrayView(piece.constData(), count));
    }
    const QByteArray result = digest.result();
    if (result.isEmpty() && error)
        *error = QStringLiteral("the SHA-256 digest could not be computed");
    return result;
}
