#include "launchedapplication.h"

#include "platform.h"

#include "filelinks.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSaveFile>

namespace {

// "pid stamp\n" of two 64-bit numbers never needs more.
constexpr qint64 MAX_RECORD_BYTES = 64;

} // namespace

namespace LaunchedApplication {

QString recordPath(const QString &userModulePath)
{
    return userModulePath + QStringLiteral("/run.process");
}

Attempt record(const QString &userModulePath, qint64 pid)
{
    const QString path = recordPath(userModulePath);
    const quint64 stamp = processStartStamp(pid);
    Attempt recorded = Attempt::failure(
        QStringLiteral("the start of process %1 cannot be told apart from a later one").arg(pid));
    // QSaveFile would write through a link planted at the record's place.
    if (stamp != 0) {
        QSaveFile file(path);
        const QByteArray text = QByteArray::number(pid) + ' ' + QByteArray::number(stamp) + '\n';
        if (FileLinks::openSaveFile(file, QIODevice::WriteOnly) &&
            file.write(text) == text.size() && file.commit())
            return Attempt::success();
        recorded.reason = QStringLiteral("cannot write \"%1\": %2").arg(path, file.errorString());
    }
    QFile::remove(path);
    return recorded;
}

qint64 runningProcess(const QString &userModulePath)
{
    QFile file(recordPath(userModulePath));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = file.read(MAX_RECORD_BYTES).trimmed().split(' ');
    if (fields.size() != 2)
        return 0;
    bool pidOk = false;
    bool stampOk = false;
    const qint64 pid = fields.at(0).toLongLong(&pidOk);
    const quint64 stamp = fields.at(1).toULongLong(&stampOk);
    if (!pidOk || !stampOk || pid <= 0 || stamp == 0)
        return 0;
    return processStartStamp(pid) == stamp ? pid : 0;
}

} // namespace LaunchedApplication
