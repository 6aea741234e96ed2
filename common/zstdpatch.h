#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

class QIODevice;
class Sha256;

// Binary patches between two versions of one file: a zstd frame of the new file compressed
// with the old one as its prefix ("patch-from"), so everything the two share costs a few
// bytes of back-references. Long-distance matching finds shared parts anywhere in the old file.
namespace ZstdPatch {

// The patch that turns `base` into `target`; empty when zstd fails.
QByteArray create(QByteArrayView base, QByteArrayView target, int level = 9);

// Reads a patch from `patch` to its end and writes the file it makes from `base` to `out`,
// adding every written byte to `digest`. The result must be exactly `expectedSize` bytes;
// a patch that would make more is stopped there. Returns why it failed, empty on success.
QString apply(QByteArrayView base, QIODevice *patch, QIODevice *out, qint64 expectedSize,
              Sha256 *digest);

} // namespace ZstdPatch
