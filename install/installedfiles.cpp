#include "installedfiles.h"

#include "deltamanifest.h"
#include "stagedinstall.h"

#include "filelinks.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QUrl>

namespace InstalledFiles {

QString listName(const QString &key)
{
    return QLatin1Char('.') + key + QStringLiteral(".files");
}

QByteArray listText(QStringList files)
{
    files.sort();
    QByteArray text;
    // Encoded so that no name, however odd, can split a line.
    for (const QString &file : std::as_const(files))
        text += QUrl::toPercentEncoding(file, "/") + '\n';
    return text;
}

bool stageList(const QString &folder, const QString &key, const QStringList &files, QString *error)
{
    QSaveFile list(folder + QLatin1Char('/') + listName(key));
    const QByteArray text = listText(files);
    if (list.open(QIODevice::WriteOnly) && list.write(text) == text.size() && list.commit())
        return true;
    *error = QStringLiteral("无法写入文件列表 %1: %2").arg(list.fileName(), list.errorString());
    return false;
}

std::optional<QStringList> readList(const QString &moduleRoot, const QString &key, QString *problem)
{
    problem->clear();
    const QString path = moduleRoot + QLatin1Char('/') + listName(key);
    const QFileInfo info(path);
    if (!info.exists() && !FileLinks::isLink(info))
        return std::nullopt;
    if (FileLinks::isLink(info) || !info.isFile()) {
        *problem = QStringLiteral("not a plain file");
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return std::nullopt;
    }
    const QByteArray text = file.read(MAXIMUM_LIST_BYTES + 1);
    if (text.size() > MAXIMUM_LIST_BYTES) {
        *problem = QStringLiteral("larger than %1 bytes").arg(MAXIMUM_LIST_BYTES);
        return std::nullopt;
    }
    if (!text.isEmpty() && !text.endsWith('\n')) {
        *problem = QStringLiteral("cut short");
        return std::nullopt;
    }
    QStringList files;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString file = QUrl::fromPercentEncoding(lines.at(i));
        const QString why = DeltaFormat::pathProblem(key, file);
        if (!why.isEmpty()) {
            *problem = QStringLiteral("\"%1\": %2").arg(file, why);
            return std::nullopt;
        }
        files.append(file);
    }
    return files;
}

QStringList droppedFiles(const QString &moduleRoot, const QStringList &previous,
                         const QStringList &current)
{
    const QSet<QString> kept(current.cbegin(), current.cend());
    QStringList dropped;
    for (const QString &file : previous) {
        if (kept.contains(file) || StagedInstall::leadsThroughLink(moduleRoot, file))
            continue;
        const QFileInfo info(moduleRoot + QLatin1Char('/') + file);
        // A folder in its place is the user's, or the application's.
        if (FileLinks::isLink(info) || info.isFile())
            dropped.append(file);
    }
    dropped.removeDuplicates();
    return dropped;
}

QStringList filesOfModule(const QString &folder, const QString &key)
{
    QStringList files;
    QDirIterator it(folder + QLatin1Char('/') + key,
                    QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(folder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

} // namespace InstalledFiles
