#include "saveleftovers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace SaveLeftovers {

void remove(const QString &path)
{
    const QFileInfo target(path);
    const QDir folder = target.dir();
    // QDir's wildcard: "?" is exactly one character.
    const QStringList names =
        folder.entryList({target.fileName() + QStringLiteral(".??????")},
                         QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QFileInfo leftover(folder.filePath(name));
        // A link under such a name is not a temporary file QSaveFile made.
        if (!leftover.isSymLink())
            QFile::remove(leftover.filePath());
    }
}

} // namespace SaveLeftovers
