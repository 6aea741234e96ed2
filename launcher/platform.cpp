#include "platform.h"

#include <QFile>
#include <QList>
#include <QProcess>

bool makeDownloadedProgramStartable(const QString &programPath)
{
#ifdef Q_OS_WIN
    return QFile::exists(programPath);
#else
    QFile program(programPath);
    const QFile::Permissions permissions = program.permissions();
    if (permissions & QFile::ExeOwner)
        return true;
    return program.setPermissions(permissions | QFile::ExeOwner);
#endif
}

void keepProcessObjectForever(QProcess *process)
{
    // Deliberately never destroyed: a static container would be torn down at exit and
    // leave the objects unreachable.
    static QList<QProcess *> *const keptProcesses = new QList<QProcess *>;
    keptProcesses->append(process);
}
