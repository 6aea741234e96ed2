#include "moduletable.h"

#include "fileutils.h"
#include "logcategories.h"
#include "modulekeys.h"

#include <QDebug>
#include <QStringList>

#include <algorithm>

QString moduleUrl(const QString &updateBaseUrl, const QString &moduleKey)
{
    return updateBaseUrl + QLatin1String(MODULE_QUERY_PATH) + moduleKey;
}

UpdateTaskList buildModuleTable(const QString &updateBaseUrl, const QString &platformKey,
                                const QString &loaderVersion)
{
    const QList<ModuleDefinition> &definitions = moduleDefinitions();
    UpdateTaskList table;
    table.reserve(definitions.size());
    for (const ModuleDefinition &definition : definitions) {
        const QString id =
            definition.key == QLatin1String(PLATFORM_KEY) ? platformKey : definition.key;
        const QString version = table.isEmpty() ? loaderVersion : QStringLiteral("0.0");
        table.append(UpdateTask(id, moduleUrl(updateBaseUrl, id), definition.name, version));
    }
    return table;
}

QString readLedgerFile(const QString &path)
{
    // Nine short lines are a few hundred bytes; far more was not written by the loader.
    bool cut = false;
    QString text = readTextFileToString(path, MAXIMUM_LEDGER_BYTES, &cut);
    if (cut) {
        // The line the cap ran into may hold the first digits of a version only.
        text.truncate(
            std::max(text.lastIndexOf(QLatin1Char('\n')), text.lastIndexOf(QLatin1Char('\r'))) + 1);
        qCWarning(lcInstall) << "版本记录过大，只读取前" << MAXIMUM_LEDGER_BYTES << "字节:" << path;
    }
    return text;
}

void applyLedger(UpdateTaskList &tasks, const QString &ledgerText)
{
    QString text = ledgerText;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    const QStringList lines = text.split(QLatin1Char('\n'));

    // The first line belongs to the loader, whose built-in version always wins, so reading
    // starts at the second line.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringList fields = lines.at(i).split(QLatin1Char(','));
        if (fields.size() < 2)
            continue;
        UpdateTask *task = findTaskById(tasks, fields.at(0));
        if (!task)
            continue;
        task->version = fields.at(1);
        qCDebug(lcInstall) << "找到:" << task->name << "=" << task->version;
    }
}

QString ledgerText(const UpdateTaskList &tasks)
{
    QString text;
    for (const UpdateTask &task : tasks)
        text += task.id + QLatin1Char(',') + task.version + QLatin1Char('\n');
    return text;
}

namespace {

template <typename List, typename Field>
auto findTask(List &list, Field field, const QString &value) -> decltype(list.data())
{
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const UpdateTask &task) { return task.*field == value; });
    return found == list.end() ? nullptr : &*found;
}

} // namespace

UpdateTask *findTaskById(UpdateTaskList &list, const QString &id)
{
    return findTask(list, &UpdateTask::id, id);
}

const UpdateTask *findTaskById(const UpdateTaskList &list, const QString &id)
{
    return findTask(list, &UpdateTask::id, id);
}

UpdateTask *findTaskByUrl(UpdateTaskList &list, const QString &url)
{
    return findTask(list, &UpdateTask::url, url);
}

const UpdateTask *findTaskByUrl(const UpdateTaskList &list, const QString &url)
{
    return findTask(list, &UpdateTask::url, url);
}

bool compareVersion(const QString &a, const QString &b)
{
    const QStringList partsA = a.split(QLatin1Char('.'));
    const QStringList partsB = b.split(QLatin1Char('.'));
    const qsizetype count = std::max(partsA.size(), partsB.size());
    // toInt gives 0 for text that is not a base-10 integer or lies outside the 32-bit range.
    const auto part = [](const QStringList &parts, qsizetype i) {
        return i < parts.size() ? parts.at(i).toInt(nullptr, 10) : 0;
    };
    for (qsizetype i = 0; i < count; ++i) {
        const int x = part(partsA, i);
        const int y = part(partsB, i);
        if (x != y)
            return x < y;
    }
    return false;
}
