#pragma once

#include <QString>
#include <QStringList>

// The application's nine modules in the order the loader fetches them. A published folder
// only ever holds these, because the loader asks for nothing else.
const QStringList &moduleKeys();
bool isModuleKey(const QString &key);
