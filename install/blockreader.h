#pragma once

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

// A read-only view of a file that serves small reads from one block kept in memory, so that a
// reader which seeks before every few bytes (the ZIP library walking headers) costs a memory
// copy instead of two system calls. Large reads bypass the block. One reader per thread.
class BlockReader : public QIODevice
{
public:
    explicit BlockReader(const QString &path, qint64 blockSize = 16 * 1024);

    bool open(OpenMode mode) override;
    void close() override;
    bool isSequential() const override { return false; }
    qint64 size() const override { return fileSize; }
    bool seek(qint64 pos) override;

    // Reads up to `length` bytes at `offset` straight from the file, leaving the block and
    // the device position alone; -1 on a read error.
    qint64 readAt(qint64 offset, char *data, qint64 length);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QFile file;
    QByteArray block;
    qint64 blockStart = 0;
    qint64 blockLength = 0;
    qint64 filePosition = 0; // where the next read of `file` starts
    qint64 position = 0;
    qint64 fileSize = 0;
};
