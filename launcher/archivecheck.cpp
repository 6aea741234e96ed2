#include "archivecheck.h"

#include "blockreader.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

namespace {

// Unix file-type bits as they sit in the upper half of a ZIP entry's external attributes.
constexpr quint32 UNIX_FILE_TYPE_MASK = 0170000;
constexpr quint32 UNIX_SYMLINK_TYPE = 0120000;
constexpr qsizetype MAX_NAME_LENGTH = 255;

bool isDriveLetterPath(const QString &name)
{
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter() &&
           name.at(0).unicode() < 0x80;
}

// Windows drops trailing dots and spaces from a path component, so ".. " or "..." can
// reach the parent folder there even though they are ordinary names on Unix.
bool isDotsOnlyComponent(const QString &component)
{
    if (component.isEmpty() || component == QLatin1String("."))
        return false;
    for (const QChar c : component) {
        if (c != QLatin1Char('.') && c != QLatin1Char(' '))
            return false;
    }
    return component.contains(QLatin1String(".."));
}

// Writing to one of these names on Windows reaches a device, not a file in the folder,
// whatever extension follows the name.
bool isWindowsDeviceName(const QString &component)
{
    static const QRegularExpression deviceName(
        QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[1-9\\x{00B9}\\x{00B2}\\x{00B3}]|"
                       "LPT[1-9\\x{00B9}\\x{00B2}\\x{00B3}])[ .]*(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return deviceName.match(component).hasMatch();
}

} // namespace

bool hasOverlongComponent(const QString &entryName)
{
    const QStringList components = entryName.split(QLatin1Char('/'));
    for (const QString &component : components) {
#ifdef Q_OS_WIN
        if (component.size() > MAX_NAME_LENGTH)
            return true;
#else
        if (QFile::encodeName(component).size() > MAX_NAME_LENGTH)
            return true;
#endif
    }
    return false;
}

bool isLinkEntry(quint32 externalAttributes)
{
    return ((externalAttributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK_TYPE;
}

QString unsafeEntryNameReason(const QString &entryName)
{
    if (entryName.contains(QLatin1Char('\\')))
        return QStringLiteral("路径含有反斜杠分隔符");
    if (entryName.startsWith(QLatin1Char('/')))
        return QStringLiteral("绝对路径");
    if (isDriveLetterPath(entryName))
        return QStringLiteral("带盘符的路径");
    const QStringList components = entryName.split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (component == QLatin1String(".."))
            return QStringLiteral("路径含有上级目录 \"..\"");
        if (isDotsOnlyComponent(component))
            return QStringLiteral("路径段只由点和空格组成，Windows 会把它当作上级目录");
        if (isWindowsDeviceName(component))
            return QStringLiteral("路径段是 Windows 设备名");
    }
    return QString();
}

ArchiveCheck checkArchive(const QString &zipPath)
{
    ArchiveCheck result;
    // The library seeks before every header it reads; the block reader turns those seeks and
    // small reads into memory copies.
    BlockReader device(zipPath, 64 * 1024);
    QuaZip zip(&device);
    if (!zip.open(QuaZip::mdUnzip)) {
        result.reason = QStringLiteral("无法读取 ZIP 中央目录 (错误 %1)").arg(zip.getZipError());
        return result;
    }
    result.entryCount = zip.getEntriesCount();
    if (result.entryCount == 0) {
        result.verdict = ArchiveCheck::Verdict::Safe;
        return result;
    }

    int seen = 0;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFileInfo64 info;
        if (!zip.getCurrentFileInfo(&info))
            break;
        ++seen;
        result.declaredBytes += info.uncompressedSize;
        // A name that is empty or only "." names the target folder itself; the unpacking
        // library skips such an entry, so it is no file of the package.
        const QString cleaned = QDir::cleanPath(info.name);
        if (!info.name.endsWith(QLatin1Char('/')) && !cleaned.isEmpty() &&
            cleaned != QLatin1String("."))
            ++result.fileCount;
        QString reason = unsafeEntryNameReason(info.name);
        if (reason.isEmpty() && isLinkEntry(info.externalAttr))
            reason = QStringLiteral("符号链接条目，后续条目可能经由它写到目标目录之外");
        if (reason.isEmpty() && hasOverlongComponent(info.name))
            reason = QStringLiteral("路径段超过文件系统允许的 255 长度");
        if (!reason.isEmpty()) {
            result.verdict = ArchiveCheck::Verdict::Unsafe;
            result.entryName = info.name;
            result.reason = reason;
            return result;
        }
    }
    if (zip.getZipError() != UNZ_OK || seen != result.entryCount) {
        result.reason = QStringLiteral("ZIP 中央目录损坏 (读到 %1 个条目，应有 %2 个，错误 %3)")
                            .arg(seen)
                            .arg(result.entryCount)
                            .arg(zip.getZipError());
        return result;
    }
    result.verdict = ArchiveCheck::Verdict::Safe;
    return result;
}
