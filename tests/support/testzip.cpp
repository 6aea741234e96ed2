#include "testzip.h"

#include <QBuffer>
#include <QDateTime>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

QByteArray makeTestZip(const QList<TestZipEntry> &entries)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QuaZip zip(&buffer);
    // Names in UTF-8 (without the flag) on every system, not in the Windows ANSI code page.
    zip.setFileNameCodec("UTF-8");
    if (!zip.open(QuaZip::mdCreate))
        return {};
    for (const TestZipEntry &entry : entries) {
        QuaZipNewInfo info(entry.name);
        info.dateTime = QDateTime::currentDateTime();
        info.setPermissions(entry.permissions);
        if (entry.symlink)
            info.externalAttr = (0120777u << 16);
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info))
            return {};
        file.write(entry.data);
        file.close();
    }
    zip.close();
    return buffer.data();
}

bool writeTestZip(const QString &path, const QList<TestZipEntry> &entries)
{
    const QByteArray bytes = makeTestZip(entries);
    QFile file(path);
    // The order matters: an empty archive means the build failed, and the file is then not opened,
    // so one already there is not truncated.
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

namespace {

void put16(QByteArray &out, quint32 value)
{
    out.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
}

// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

QByteArray rawDeflate(const QByteArray &data)
{
    z_stream stream{};
    // Negative window bits give a bare deflate stream without zlib's header and trailer, the form
    // that ZIP method 8 stores.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace

QByteArray makeRawZip(const QList<RawZipEntry> &entries)
{
    QByteArray zip;
    QByteArray central;
    for (const RawZipEntry &entry : entries) {
        const QByteArray body = entry.deflated ? rawDeflate(entry.data) : entry.data;
        const quint32 crc =
            entry.declaredCrc >= 0
                ? quint32(entry.declaredCrc)
                : quint32(crc32(0, reinterpret_cast<const Bytef *>(entry.data.constData()),
                                uInt(entry.data.size())));
        const quint32 size =
            quint32(entry.declaredSize >= 0 ? entry.declaredSize : entry.data.size());
        // With 10 bytes of data and declaredSize 5, both headers say 5; a localDeclaredSize of 7
        // then changes the local header alone.
        const quint32 localSize =
            entry.localDeclaredSize >= 0 ? quint32(entry.localDeclaredSize) : size;
        // Taken before the local header is appended: after a first entry named "a" with 3 stored
        // bytes, the second starts at 30 + 1 + 3 = 34.
        const quint32 offset = quint32(zip.size());
        const quint16 method = entry.deflated ? 8 : 0;

        put32(zip, 0x04034b50);
        put16(zip, 20);
        put16(zip, entry.flags);
        put16(zip, method);
        put32(zip, 0x00210000); // 1980-01-01 00:00
        put32(zip, crc);
        put32(zip, quint32(body.size()));
        put32(zip, localSize);
        put16(zip, quint32(entry.name.size()));
        put16(zip, 0);
        zip.append(entry.name).append(body);

        put32(central, 0x02014b50);
        put16(central, (3 << 8) | 20); // made on Unix
        put16(central, 20);
        put16(central, entry.flags);
        put16(central, method);
        put32(central, 0x00210000);
        put32(central, crc);
        put32(central, quint32(body.size()));
        put32(central, size);
        put16(central, quint32(entry.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0100644u << 16);
        put32(central, offset);
        central.append(entry.name);
    }
    const quint32 centralOffset = quint32(zip.size());
    zip.append(central);
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, quint32(entries.size()));
    put16(zip, quint32(entries.size()));
    put32(zip, quint32(central.size()));
    put32(zip, centralOffset);
    put16(zip, 0);
    return zip;
}
