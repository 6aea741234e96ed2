/*
 * Fixes the entry-name codec first, then opens the archive, passing on QuaZip's error code on
 * failure.
 */
#include "packagezip.h"

#include <quazip/quazip.h>

bool openPackageZip(QuaZip &zip, QString *reason)
{
    zip.setFileNameCodec("UTF-8");
    if (zip.open(QuaZip::mdUnzip))
        return true;
    if (reason)
        *reason = QStringLiteral("无法读取 ZIP 中央目录 (错误 %1)").arg(zip.getZipError());
    return false;
}
