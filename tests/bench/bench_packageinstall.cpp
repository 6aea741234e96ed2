// Times the installation of one ZIP package, archive check included, the check on its own, and
// the unpacking alone straight into an empty folder (no staging, journal or moves), which shows
// what the staging costs. Prints figures; asserts nothing. Used by scripts/bench-install.
//
//   bench_packageinstall <package.zip> <empty target folder> [runs]

#include "archivecheck.h"
#include "archiveunpacker.h"
#include "packageinstaller.h"
#include "stagedinstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <algorithm>

namespace {

// Installed around the timed installation so that the cost of printing log messages stays out of
// the figures.
void discardMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

// Takes its list by value, so sorting leaves the caller's order alone. The list must not be empty.
// With an even count the upper of the two middle values is returned: 1, 2, 3, 9 gives index 2,
// which is 3.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        out << "usage: bench_packageinstall <package.zip> <empty target folder> [runs]\n";
        return 2;
    }
    const QString package = args.at(1);
    const QString target = QDir(args.at(2)).absolutePath();
    const int runs = args.size() > 3 ? args.at(3).toInt() : 3;
    // Lies beside the target, not in it: for /tmp/t it is /tmp/t.package.zip, so emptying the
    // target does not touch it.
    const QString copy = target + QStringLiteral(".package.zip");

    QList<double> checkTimes;
    QList<double> installTimes;
    QList<double> directTimes;
    int entries = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const ArchiveCheck check = checkArchive(package);
        // Nanoseconds to milliseconds with the fraction kept: 2500000 becomes 2.5.
        checkTimes << timer.nsecsElapsed() / 1e6;
        entries = check.entryCount;
        if (!check.isSafe()) {
            out << "package refused: " << check.entryName << ' ' << check.reason << '\n';
            return 1;
        }

        // Whatever the target folder held is deleted, so that each run installs into an empty one.
        // This and the copying happen before the timer restarts.
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        // QFile::copy does not overwrite, so a copy left by an earlier run would make it fail.
        QFile::remove(copy);
        if (!QFile::copy(package, copy)) {
            out << "cannot copy the package to " << copy << '\n';
            return 1;
        }
        UpdateTaskList tasks{UpdateTask(QStringLiteral("fonts"), QStringLiteral("bench"),
                                        QStringLiteral("字体库"), QStringLiteral("0.0"))};
        const QtMessageHandler previous = qInstallMessageHandler(discardMessages);
        timer.restart();
        installPackage(tasks, tasks.first(), copy, QStringLiteral("1.0"), target, nullptr);
        // Still inside the timed stretch, so its cost counts as part of the installation.
        StagedInstall::forgetCompleted(target);
        installTimes << timer.nsecsElapsed() / 1e6;
        qInstallMessageHandler(previous);
        // The task started at 0.0; success is read from its version having become the 1.0 passed
        // to installPackage.
        if (tasks.first().version != QLatin1String("1.0")) {
            out << "installation failed\n";
            return 1;
        }

        // Emptied again, untimed, so that the direct unpacking starts from the same state as the
        // installation did.
        QDir(target).removeRecursively();
        QDir().mkpath(target);
        timer.restart();
        const UnpackResult direct = unpackArchive(package, target);
        directTimes << timer.nsecsElapsed() / 1e6;
        if (!direct.ok) {
            out << "unpacking failed: " << direct.error << '\n';
            return 1;
        }
    }
    out << "entries " << entries << '\n'
        << "check_ms " << median(checkTimes) << '\n'
        << "install_ms " << median(installTimes) << '\n'
        << "direct_ms " << median(directTimes) << '\n';
    return 0;
}
