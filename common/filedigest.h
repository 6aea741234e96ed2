#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

struct evp_md_ctx_st;

// SHA-256 through OpenSSL, which uses the processor's SHA instructions: checking every file of
// a large module before a delta touches it then costs a small part of unpacking it.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(QByteArrayView data);
    // The 32-byte digest of everything added; empty when the digest could not be computed.
    QByteArray result();

private:
    struct ContextDeleter
    {
        void operator()(evp_md_ctx_st *context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> context;
    bool broken = false;
};

// The SHA-256 digest of `data`, meant for short texts.
QByteArray bytesSha256(QByteArrayView data);

// The SHA-256 digest of the file at `path`, read in pieces; empty (and `error` set) when it
// cannot be read.
QByteArray fileSha256(const QString &path, QString *error = nullptr);
