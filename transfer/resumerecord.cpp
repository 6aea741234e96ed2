#include "resumerecord.h"

#include "filelinks.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const QString RECORD_SUFFIX = QStringLiteral(".tolvar-resume");
// A real record is a few hundred bytes; anything much larger was not written by us.
constexpr qint64 MAXIMUM_RECORD_SIZE = 64 * 1024;
// Validators are short header values; a long one is not worth sending back.
constexpr int MAXIMUM_VALIDATOR_SIZE = 1024;

bool isHeaderSafe(const QByteArray &value)
{
    for (const char c : value) {
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    }
    return true;
}

} // namespace

QString ResumeRecord::pathFor(const QString &partialPath)
{
    return partialPath + RECORD_SUFFIX;
}

std::optional<ResumeRecord> ResumeRecord::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MAXIMUM_RECORD_SIZE)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(file.read(MAXIMUM_RECORD_SIZE));
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();

    ResumeRecord record;
    record.address = object.value(QLatin1String("address")).toString();
    record.validator = object.value(QLatin1String("validator")).toString().toUtf8();
    record.validatorIsEtag = object.value(QLatin1String("etag")).toBool();
    record.totalSize = qint64(object.value(QLatin1String("total")).toDouble(-2));
    record.bytesWritten = qint64(object.value(QLatin1String("written")).toDouble(-1));
    record.created =
        QDateTime::fromString(object.value(QLatin1String("created")).toString(), Qt::ISODateWithMs);
    if (record.address.isEmpty() || !record.created.isValid() || record.bytesWritten < 0 ||
        record.totalSize < -1 ||
        (record.totalSize >= 0 && record.bytesWritten > record.totalSize) ||
        record.validator.size() > MAXIMUM_VALIDATOR_SIZE || !isHeaderSafe(record.validator))
        return std::nullopt;
    return record;
}

bool ResumeRecord::save(const QString &path) const
{
    QJsonObject object;
    object.insert(QLatin1String("address"), address);
    object.insert(QLatin1String("validator"), QString::fromUtf8(validator));
    object.insert(QLatin1String("etag"), validatorIsEtag);
    object.insert(QLatin1String("total"), double(totalSize));
    object.insert(QLatin1String("written"), double(bytesWritten));
    object.insert(QLatin1String("created"), created.toUTC().toString(Qt::ISODateWithMs));
    // QSaveFile would write through a link planted at the record's place.
    QSaveFile file(path);
    if (!FileLinks::openSaveFile(file, QIODevice::WriteOnly))
        return false;
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    return file.commit();
}

bool ResumeRecord::isStale(const QDateTime &now) const
{
    return created.addDays(MAXIMUM_AGE_DAYS) < now || created > now.addDays(1);
}
