/*
 * Turns a ZIP file into files on disk in two phases. The calling thread walks the central
 * directory once into a list of `Entry` records, then creates the folders. After that, worker
 * threads take entries from the list through a shared atomic counter, each with its own
 * `EntryWriter`, and write them while checking size and checksum. The list no longer changes once
 * the workers start, so they read it without a lock; only the counter and the `Failure` object are
 * shared for writing.
 */
#include "archiveunpacker.h"

#include "blockreader.h"
#include "packagezip.h"
#include "parallelwork.h"

#include <QDir>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QThread>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

constexpr int MAX_THREADS = MAX_PARALLEL_RUNS;
// Each writer holds two buffers of this size, so memory grows with the number of threads and not
// with the size of the entries.
constexpr qint64 IO_CHUNK = 256 * 1024;
constexpr qint64 RANDOM_READ_BLOCK = 4 * 1024;
// The walk over the central directory reads records that lie next to each other, so one larger
// block serves many of them.
constexpr qint64 SEQUENTIAL_READ_BLOCK = 64 * 1024;
constexpr quint16 ENCRYPTED_FLAG = 1;
constexpr quint16 METHOD_STORED = 0;
constexpr quint16 METHOD_DEFLATED = Z_DEFLATED;

// What a worker needs to find an entry again and to judge what it yields.
struct Entry
{
    QString name; // cleaned, relative to the folder
    // The place of the entry's record in the central directory, not of its data; the data offset
    // is worked out in write().
    unz64_file_pos position{};
    quint64 compressedSize = 0;
    quint64 size = 0; // as the central directory declares it
    quint32 crc = 0;
    quint16 method = 0;
    quint16 flags = 0;
    // Zero when the entry carries none; the file then keeps the permissions it was created with.
    QFile::Permissions permissions;
};

// The first failure wins; the other threads stop at their next entry.
class Failure
{
public:
    void set(const QString &reason)
    {
        const QMutexLocker lock(&mutex);
        // If two threads fail, the one that gets the lock second leaves the text as it is, so the
        // log names one cause and not a mixture.
        if (text.isEmpty())
            text = reason;
        failed = true;
    }
    // Asked before every entry by every thread, hence an atomic flag and not the mutex.
    bool isSet() const { return failed; }
    QString reason() const
    {
        const QMutexLocker lock(&mutex);
        return text;
    }

private:
    mutable QMutex mutex;
    QString text;
    std::atomic<bool> failed{false};
};

// One per thread: write() moves the library's current entry, the device's file position and both
// buffers, so no two threads may share an instance.
class EntryWriter
{
public:
    EntryWriter(const QString &zipPath, const QString &folder)
        // Small blocks: each entry costs two reads at random places (its central and its
        // local header), and the data itself bypasses the block.
        : device(zipPath, RANDOM_READ_BLOCK)
        , zip(&device)
        , folder(folder)
        , input(IO_CHUNK, Qt::Uninitialized)
        , output(IO_CHUNK, Qt::Uninitialized)
    {}

    // The detailed reason is dropped, as the caller reports a message of its own. Must succeed
    // before write() is called.
    bool open() { return openPackageZip(zip, nullptr); }

    // Empty on success, else why the entry could not be written.
    QString write(const Entry &entry)
    {
        if (entry.flags & ENCRYPTED_FLAG)
            return QStringLiteral("条目已加密: %1").arg(entry.name);
        if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATED)
            return QStringLiteral("条目的压缩方法 %1 不受支持: %2")
                .arg(entry.method)
                .arg(entry.name);
        unzFile handle = zip.getUnzFile();
        // A copy, because the library wants a pointer it may write through and the entry is shared
        // and const.
        unz64_file_pos position = entry.position;
        int method = 0;
        int level = 0;
        // The library reads the entry's local header here and refuses one whose sizes or
        // checksum differ from the central directory's.
        if (unzGoToFilePos64(handle, &position) != UNZ_OK ||
            unzOpenCurrentFile2(handle, &method, &level, 1) != UNZ_OK)
            return QStringLiteral("条目的本地头损坏: %1").arg(entry.name);
        // The entry was opened raw (last argument 1), so the library sets up no decompression and
        // stands at the first data byte, past the local header and its variable-length fields. It
        // returns 0 when it has no position, which the next check refuses.
        const qint64 dataStart = qint64(unzGetCurrentFileZStreamPos64(handle));
        unzCloseCurrentFile(handle);
        // In a file of 1000 bytes with data starting at 900, a compressed size of 100 still fits
        // and 101 is refused.
        if (dataStart <= 0 || quint64(dataStart) + entry.compressedSize > quint64(device.size()))
            return QStringLiteral("条目数据超出文件末尾: %1").arg(entry.name);

        QFile file(folder + QLatin1Char('/') + entry.name);
        // Unbuffered, so a full disk shows up as a failed write in writeOut() and close() has
        // nothing left to flush.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return QStringLiteral("无法写入 %1: %2").arg(file.fileName(), file.errorString());
        const QString error = entry.method == METHOD_STORED ? copyStored(entry, dataStart, file)
                                                            : inflate(entry, dataStart, file);
        file.close();
        if (!error.isEmpty())
            return error;
        if (entry.permissions != 0)
            file.setPermissions(entry.permissions);
        return QString();
    }

private:
    QString writeOut(QFile &file, const char *data, qint64 length)
    {
        if (file.write(data, length) != length)
            return QStringLiteral("无法写入 %1: %2").arg(file.fileName(), file.errorString());
        return QString();
    }

    QString copyStored(const Entry &entry, qint64 dataStart, QFile &file)
    {
        // Stored data is not compressed, so both sizes must agree. The loop below runs up to
        // `size` while only `compressedSize` was checked against the file's end: with 10 and 50 it
        // would copy 40 bytes of whatever follows the entry.
        if (entry.compressedSize != entry.size)
            return QStringLiteral("条目解出的字节数与声明的 %1 不符: %2")
                .arg(entry.size)
                .arg(entry.name);
        quint64 done = 0;
        uLong crc = crc32(0, nullptr, 0);
        while (done < entry.size) {
            // An entry of 600 KiB is copied in pieces of 256, 256 and 88 KiB, provided each read
            // returns all it was asked for.
            const qint64 wanted = qint64(qMin<quint64>(entry.size - done, IO_CHUNK));
            const qint64 got = device.readAt(dataStart + qint64(done), input.data(), wanted);
            // Zero counts as a failure too: the file ended early, and going on would loop forever.
            if (got <= 0)
                return QStringLiteral("读取条目失败: %1").arg(entry.name);
            crc = crc32(crc, reinterpret_cast<const Bytef *>(input.constData()), uInt(got));
            const QString error = writeOut(file, input.constData(), got);
            if (!error.isEmpty())
                return error;
            done += quint64(got);
        }
        if (crc != entry.crc)
            return QStringLiteral("条目校验和不符: %1").arg(entry.name);
        return QString();
    }

    QString inflate(const Entry &entry, qint64 dataStart, QFile &file)
    {
        z_stream stream{};
        // Negative window bits select raw deflate: a ZIP entry has no zlib header or trailer, and
        // its checksum is compared by hand at the end.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            return QStringLiteral("无法初始化解压");
        // Used as a guard only: it releases zlib's state on every return below, and is created
        // after the initialisation has succeeded.
        const std::unique_ptr<z_stream, int (*)(z_stream *)> end(&stream, &inflateEnd);
        quint64 read = 0;
        quint64 produced = 0;
        uLong crc = crc32(0, nullptr, 0);
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                // All compressed bytes are used up but the stream has not reached its end marker.
                // Stopping at `compressedSize` also keeps the reads out of the next entry.
                if (read == entry.compressedSize)
                    return QStringLiteral("条目数据不完整: %1").arg(entry.name);
                const qint64 wanted = qint64(qMin<quint64>(entry.compressedSize - read, IO_CHUNK));
                const qint64 got = device.readAt(dataStart + qint64(read), input.data(), wanted);
                if (got <= 0)
                    return QStringLiteral("读取条目失败: %1").arg(entry.name);
                read += quint64(got);
                stream.next_in = reinterpret_cast<Bytef *>(input.data());
                stream.avail_in = uInt(got);
            }
            stream.next_out = reinterpret_cast<Bytef *>(output.data());
            stream.avail_out = uInt(output.size());
            // The `::` picks zlib's function; without it the name would mean this member.
            status = ::inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that this call could make no progress. The next round brings
            // more input or finds that there is none left, so it is not treated as damage.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                return QStringLiteral("条目数据损坏: %1").arg(entry.name);
            const qint64 have = output.size() - qint64(stream.avail_out);
            // Checked before the bytes are written: a package that declares little and inflates
            // to much never gets to fill the disk.
            if (produced + quint64(have) > entry.size)
                return QStringLiteral("条目解出的字节多于声明的 %1: %2")
                    .arg(entry.size)
                    .arg(entry.name);
            produced += quint64(have);
            crc = crc32(crc, reinterpret_cast<const Bytef *>(output.constData()), uInt(have));
            const QString error = writeOut(file, output.constData(), have);
            if (!error.isEmpty())
                return error;
        }
        if (produced != entry.size)
            return QStringLiteral("条目解出的字节少于声明的 %1: %2")
                .arg(entry.size)
                .arg(entry.name);
        if (crc != entry.crc)
            return QStringLiteral("条目校验和不符: %1").arg(entry.name);
        return QString();
    }

    BlockReader device;
    QuaZip zip;
    QString folder;
    QByteArray input;
    QByteArray output;
};

} // namespace

// `folder` must exist already: an archive with files at its top level only gives no folder to
// create, and opening a file creates none.
UnpackResult unpackArchive(const QString &zipPath, const QString &folder, int threads)
{
    UnpackResult result;
    BlockReader device(zipPath, SEQUENTIAL_READ_BLOCK);
    QuaZip zip(&device);
    if (!openPackageZip(zip, &result.error))
        return result;

    // The central directory once, in order: where each entry is and what it declares.
    QList<Entry> files;
    QHash<QString, qsizetype> fileIndex; // a later entry of the same name replaces the earlier
    QSet<QString> folders;
    int seen = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        Entry entry;
        if (!zip.getCurrentFileInfo(&info) ||
            unzGetFilePos64(zip.getUnzFile(), &entry.position) != UNZ_OK)
            break;
        // Counted before any entry is skipped, so that it can be compared with the directory's own
        // entry count after the loop.
        ++seen;
        // Cleaning drops the trailing slash and redundant parts, so "a/b/" becomes "a/b" and
        // "a//x" gets the same key as "a/x".
        entry.name = QDir::cleanPath(info.name);
        if (entry.name.isEmpty() || entry.name == QLatin1String("."))
            continue; // the folder itself: not unpacked, not listed
        ++result.extractedCount;
        entry.permissions = info.getPermissions();
        if (info.name.endsWith(QLatin1Char('/'))) {
            folders.insert(entry.name);
            // Only collected here: a folder made read-only now would refuse the files still to be
            // written into it.
            if (entry.permissions != 0)
                result.folderPermissions.append({entry.name, entry.permissions});
            continue;
        }
        entry.compressedSize = info.compressedSize;
        entry.size = info.uncompressedSize;
        entry.crc = info.crc;
        entry.method = info.method;
        entry.flags = info.flags;
        // The default value marks a new name. For x, y, x the third lookup gives slot 0 and
        // replaces the first entry, so the list stays at two and no two threads write the same
        // path.
        const qsizetype slot = fileIndex.value(entry.name, files.size());
        if (slot == files.size()) {
            fileIndex.insert(entry.name, slot);
            files.append(entry);
        } else {
            files[slot] = entry;
        }
        const qsizetype slash = entry.name.lastIndexOf(QLatin1Char('/'));
        // Archives need not list their folders. "a/b/c.txt" adds "a/b", and mkpath() later makes
        // "a" along with it.
        if (slash > 0)
            folders.insert(entry.name.left(slash));
    }
    // The loop ends the same way after the last entry and after an error; the library's status and
    // the count tell the two apart.
    if (zip.getZipError() != UNZ_OK || seen != zip.getEntriesCount()) {
        result.error = QStringLiteral("ZIP 中央目录损坏 (错误 %1)").arg(zip.getZipError());
        return result;
    }
    zip.close();

    // Folders first, on one thread: files are then written into folders that exist.
    QStringList folderList(folders.cbegin(), folders.cend());
    std::sort(folderList.begin(), folderList.end());
    for (const QString &name : std::as_const(folderList)) {
        if (!QDir().mkpath(folder + QLatin1Char('/') + name)) {
            result.error = QStringLiteral("无法创建目录 %1").arg(name);
            return result;
        }
    }
    // A file "a" next to "a/b.txt" is caught here, before any file is written.
    for (const Entry &entry : std::as_const(files)) {
        if (folders.contains(entry.name)) {
            result.error = QStringLiteral("同一名称既是文件又是目录: %1").arg(entry.name);
            return result;
        }
    }

    // Largest first, handed out one at a time, so no thread is left with a long tail.
    std::vector<const Entry *> order;
    // Pointers into `files` stay valid because the list is not changed from here on.
    order.reserve(size_t(files.size()));
    for (const Entry &entry : std::as_const(files))
        order.push_back(&entry);
    std::stable_sort(order.begin(), order.end(), [](const Entry *a, const Entry *b) {
        return a->compressedSize > b->compressedSize;
    });

    if (threads <= 0)
        threads = qBound(1, QThread::idealThreadCount(), MAX_THREADS);
    // Never more threads than files, but at least one: 8 threads for 3 files become 3, and for no
    // files 1.
    threads = int(qMax<size_t>(1, qMin<size_t>(size_t(threads), order.size())));
    std::atomic<size_t> next{0};
    Failure failure;
    const auto work = [&] {
        EntryWriter writer(zipPath, folder);
        if (!writer.open()) {
            failure.set(QStringLiteral("无法打开 ZIP 文件"));
            return;
        }
        // Fetching and incrementing is one atomic step, so each index goes to exactly one thread.
        // An entry already being written when another thread fails is still finished.
        for (size_t i = next++; i < order.size() && !failure.isSet(); i = next++) {
            const QString error = writer.write(*order[i]);
            if (!error.isEmpty())
                failure.set(error);
        }
    };
    // The lambda refers to locals of this function, so this relies on every run having ended when
    // the call returns.
    runInParallel(threads, [&work](int) { work(); });

    if (failure.isSet()) {
        result.error = failure.reason();
        return result;
    }
    result.ok = true;
    return result;
}
