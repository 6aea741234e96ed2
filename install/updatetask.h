#pragma once

#include <QList>
#include <QString>

// One module of the application: its key (also its folder name), its update-service
// address, its display name and a version (initial or recorded, depending on the list).
struct UpdateTask
{
    UpdateTask() = default;
    UpdateTask(const QString &id, const QString &url, const QString &name, const QString &version)
        : id(id)
        , url(url)
        , name(name)
        , version(version)
    {}

    QString id;
    QString url;
    QString name;
    QString version = QStringLiteral("0.0");
    bool flag = true;
};

using UpdateTaskList = QList<UpdateTask>;
