#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// One of the application's modules: its key (in the service's addresses, the version ledger
// and the user module folder) and the name the launcher window shows for it.
struct ModuleDefinition
{
    QString key;
    QString name;
};

// The application's nine modules in the order the loader checks and installs them. A
// published folder only ever holds these, because the loader asks for nothing else.
const QList<ModuleDefinition> &moduleDefinitions();
const QStringList &moduleKeys();
bool isModuleKey(const QString &key);
