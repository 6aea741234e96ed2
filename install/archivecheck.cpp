#include "archivecheck.h"

#include "blockreader.h"
#include "entryname.h"
#include "packagezip.h"
#include "platform.h"

#include <QDir>
#include <QStringList>

#include <quazip/quazip.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/unzip.h>

namespace {

// Unix file-type bits as they sit in the upper half of a ZIP entry's external attributes.
constexpr quint32 UNIX_FILE_TYPE_MASK = 0170000;
constexpr quint32 UNIX_SYMLINK_TYPE = 0120000;
constexpr qsizetype MAX_NAME_LENGTH = 255;

} // namespace

bool hasOverlongComponent(const QString &entryName)
{
    const QStringList components = entryName.split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (fileNameLength(component) > MAX_NAME_LENGTH)
            return true;
    }
    return false;
}

bool isLinkEntry(quint32 externalAttributes)
{
    return ((externalAttributes >> 16) & UNIX_FILE_TYPE_MASK) == UNIX_SYMLINK_TYPE;
}

ArchiveCheck checkArchive(const QString &zipPath)
{
    ArchiveCheck result;
    // The library seeks before every header it reads; the block reader turns those seeks and
    // small reads into memory copies.
    BlockReader device(zipPath, 64 * 1024);
    QuaZip zip(&device);
    if (!openPackageZip(zip, &result.reason))
        return result;
    result.entryCount = zip.getEntriesCount();
    if (result.entryCount == 0) {
        result.verdict = ArchiveCheck::Verdict::Safe;
        return result;
    }

    int seen = 0;
    EntryNameSet names;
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
        EntryNameProblem name = entryNameProblem(info.name);
        if (name.isNone())
            name = names.add(info.name);
        QString reason = name.reason;
        if (reason.isEmpty() && isLinkEntry(info.externalAttr))
            reason = QStringLiteral("符号链接条目，后续条目可能经由它写到目标目录之外");
        if (reason.isEmpty() && hasOverlongComponent(info.name))
            reason = QStringLiteral("路径段超过文件系统允许的 255 长度");
        if (!reason.isEmpty()) {
            result.verdict = name.kind == EntryNameProblem::Kind::NotAllowedOnWindows
                                 ? ArchiveCheck::Verdict::NotAllowedOnWindows
                                 : ArchiveCheck::Verdict::Unsafe;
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
