/*
 * Holds the fixed list of module names and answers, by an exact case-sensitive match, whether a
 * given text is one of them.
 */
#include "modulekeys.h"

const QStringList &moduleKeys()
{
    static const QStringList keys{
        QStringLiteral("loader"), QStringLiteral("winx64"), QStringLiteral("jetrt"),
        QStringLiteral("core"),   QStringLiteral("fonts"),  QStringLiteral("sound"),
        QStringLiteral("copys"),  QStringLiteral("ui"),     QStringLiteral("svg"),
    };
    return keys;
}

bool isModuleKey(const QString &key)
{
    return moduleKeys().contains(key, Qt::CaseSensitive);
}
