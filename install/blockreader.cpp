/*
 * Serves a ZIP reader's small, scattered reads from one block in memory. It tracks two positions:
 * where the device's user stands, and where the underlying file stands. The second lets readAt()
 * skip needless seeks and move the file without disturbing the first.
 */
#include "blockreader.h"

#include <cstring>

BlockReader::BlockReader(const QString &path, qint64 blockSize)
    : file(path)
    , block(int(blockSize), Qt::Uninitialized)
{}

bool BlockReader::open(OpenMode mode)
{
    if ((mode & QIODevice::WriteOnly) || !file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    fileSize = file.size();
    blockStart = 0;
    blockLength = 0;
    filePosition = 0;
    position = 0;
    // Unbuffered: the block is this device's only buffer.
    return QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void BlockReader::close()
{
    QIODevice::close();
    file.close();
}

bool BlockReader::seek(qint64 pos)
{
    if (pos < 0 || !QIODevice::seek(pos))
        return false;
    position = pos;
    return true;
}

qint64 BlockReader::readAt(qint64 offset, char *data, qint64 length)
{
    // Consecutive reads find the file already in place and cost no seek.
    if (offset != filePosition) {
        if (!file.seek(offset))
            return -1;
        filePosition = offset;
    }
    const qint64 got = file.read(data, length);
    if (got > 0)
        filePosition += got;
    return got;
}

qint64 BlockReader::readData(char *data, qint64 maxSize)
{
    qint64 done = 0;
    while (done < maxSize && position < fileSize) {
        // With a block holding bytes 4096 to 8191, a read of 500 at 8000 copies 192 bytes here;
        // the next round loads a block at 8192 for the other 308.
        if (position >= blockStart && position < blockStart + blockLength) {
            const qint64 count = qMin(maxSize - done, blockStart + blockLength - position);
            std::memcpy(data + done, block.constData() + (position - blockStart), size_t(count));
            done += count;
            position += count;
            continue;
        }
        const qint64 wanted = maxSize - done;
        // A request at least as large as the block goes straight into the caller's memory and
        // leaves the block as it was.
        if (wanted >= block.size()) {
            const qint64 got = readAt(position, data + done, wanted);
            if (got <= 0)
                return done > 0 ? done : got;
            done += got;
            position += got;
            continue;
        }
        const qint64 got = readAt(position, block.data(), block.size());
        if (got <= 0)
            return done > 0 ? done : got;
        blockStart = position;
        blockLength = got;
    }
    return done;
}
