#include "zstdpatch.h"

#include "filedigest.h"

#include <QIODevice>

#include <zstd.h>

#include <memory>

namespace {

// No window beyond 1 GiB: neither side of a patch may ask for more memory than that.
constexpr int MAXIMUM_WINDOW_LOG = 30;
constexpr int MINIMUM_WINDOW_LOG = 10; // the smallest window zstd accepts

struct CContextDeleter
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};
struct DContextDeleter
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

// The smallest window that reaches from the end of the target back to the start of the base.
int windowLogFor(qint64 bytes)
{
    int log = MINIMUM_WINDOW_LOG;
    while (log < MAXIMUM_WINDOW_LOG && (qint64(1) << log) < bytes)
        ++log;
    return log;
}

} // namespace

namespace ZstdPatch {

QByteArray create(QByteArrayView base, QByteArrayView target, int level)
{
    if (base.size() + target.size() > (qint64(1) << MAXIMUM_WINDOW_LOG))
        return QByteArray();
    std::unique_ptr<ZSTD_CCtx, CContextDeleter> context(ZSTD_createCCtx());
    if (!context)
        return QByteArray();
    ZSTD_CCtx *cctx = context.get();
    const int windowLog = windowLogFor(base.size() + target.size());
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, windowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_enableLongDistanceMatching, 1)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1)) ||
        ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, base.data(), size_t(base.size())))) {
        return QByteArray();
    }
    QByteArray patch(qsizetype(ZSTD_compressBound(size_t(target.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(cctx, patch.data(), size_t(patch.size()), target.data(),
                                          size_t(target.size()));
    if (ZSTD_isError(written))
        return QByteArray();
    patch.truncate(qsizetype(written));
    return patch;
}

QString apply(QByteArrayView base, QIODevice *patch, QIODevice *out, qint64 expectedSize,
              Sha256 *digest)
{
    if (expectedSize < 0 || base.size() + expectedSize > (qint64(1) << MAXIMUM_WINDOW_LOG))
        return QStringLiteral("the patched file would be larger than a patch may make");
    std::unique_ptr<ZSTD_DCtx, DContextDeleter> context(ZSTD_createDCtx());
    if (!context)
        return QStringLiteral("cannot start the patch decoder");
    ZSTD_DCtx *dctx = context.get();
    // The window a frame may ask for is bounded by what this file needs, so a hostile frame
    // cannot make the decoder reserve more memory than the declared sizes allow.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax,
                                            windowLogFor(base.size() + expectedSize))) ||
        ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, base.data(), size_t(base.size())))) {
        return QStringLiteral("cannot give the patch decoder its base file");
    }

    QByteArray input(qsizetype(ZSTD_DStreamInSize()), Qt::Uninitialized);
    QByteArray output(qsizetype(ZSTD_DStreamOutSize()), Qt::Uninitialized);
    qint64 produced = 0;
    bool frameEnded = false;
    // One step of the decoder; false with `failure` set when the patch must be given up.
    QString failure;
    const auto step = [&](ZSTD_inBuffer *in) {
        ZSTD_outBuffer outBuffer{output.data(), size_t(output.size()), 0};
        const size_t result = ZSTD_decompressStream(dctx, &outBuffer, in);
        if (ZSTD_isError(result)) {
            failure = QStringLiteral("the patch is damaged: %1")
                          .arg(QString::fromLatin1(ZSTD_getErrorName(result)));
            return false;
        }
        produced += qint64(outBuffer.pos);
        if (produced > expectedSize) {
            failure =
                QStringLiteral("the patch makes more than the %1 bytes declared").arg(expectedSize);
            return false;
        }
        const QByteArrayView piece(output.constData(), qsizetype(outBuffer.pos));
        if (out->write(piece.data(), piece.size()) != piece.size()) {
            failure = QStringLiteral("cannot write the patched file: %1").arg(out->errorString());
            return false;
        }
        digest->add(piece);
        frameEnded = result == 0;
        return outBuffer.pos > 0 || in->pos < in->size;
    };

    for (;;) {
        const qint64 count = patch->read(input.data(), input.size());
        if (count < 0)
            return QStringLiteral("cannot read the patch: %1").arg(patch->errorString());
        if (count == 0)
            break;
        ZSTD_inBuffer in{input.constData(), size_t(count), 0};
        while (in.pos < in.size) {
            if (frameEnded)
                return QStringLiteral("the patch holds data after its end");
            if (!step(&in) && !failure.isEmpty())
                return failure;
        }
    }
    // Output the decoder still holds once the input has run out.
    while (!frameEnded) {
        ZSTD_inBuffer in{nullptr, 0, 0};
        if (!step(&in)) {
            if (!failure.isEmpty())
                return failure;
            break;
        }
    }
    if (!frameEnded)
        return QStringLiteral("the patch ends before its frame does");
    if (produced != expectedSize)
        return QStringLiteral("the patch makes %1 bytes, not the %2 declared")
            .arg(produced)
            .arg(expectedSize);
    return QString();
}

} // namespace ZstdPatch
