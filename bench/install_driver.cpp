// Installs one module package the way the loader does after a download: archive check,
// unpacking into the module folder, file times, package removal and the new version.
// The package is consumed (the installation deletes it), so the caller hands in a copy.
//
//   bench_install <package.zip> <module folder> <module key>
//
// Exit code 0 when the new version was recorded, 1 otherwise, 2 on a usage error.

#include "packageinstaller.h"
#include "stagedinstall.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.size() != 4) {
        out << "usage: bench_install <package.zip> <module folder> <module key>\n";
        return 2;
    }
    UpdateTaskList tasks{
        UpdateTask(args.at(3), QStringLiteral("bench"), args.at(3), QStringLiteral("0.0"))};
    installPackage(tasks, tasks.first(), args.at(1), QStringLiteral("1.0"), args.at(2), nullptr);
    // What the loader does once the ledger holds the new version: the journal goes.
    StagedInstall::forgetCompleted(args.at(2));
    if (tasks.first().version != QLatin1String("1.0")) {
        out << "installation failed\n";
        return 1;
    }
    return 0;
}
