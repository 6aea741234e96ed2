// What a delta saves on a patch release of a runtime-like module, against the full package:
// bytes to move, and the time the loader takes to install each (delta: every base file
// checked, patches applied and checked, journalled move; full: archive check, unpacking,
// journalled move). Prints figures only.
//
//   bench_delta [--runs N] [WORK_FOLDER]
//
// The module: about 200 files, 60 MB, deflating to about half (like program files); the patch
// release changes one 20 MB file in a few places and three small files.
#include "deltainstaller.h"
#include "modulepublisher.h"
#include "moduletable.h"
#include "packageinstaller.h"
#include "stagedinstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <quazip/JlCompress.h>

#include <algorithm>
#include <cstdio>

namespace {

// Half random, half repeated text: deflates to about half, as executables and libraries do.
QByteArray moduleBytes(quint32 seed, qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = seed * 2654435761u + 7;
    static const QByteArray text = "ordinary program text that repeats with small variations ";
    for (qint64 i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = ((i / 64) % 2) ? char(state >> 24) : text.at(i % text.size());
    }
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

bool makeModule(const QString &folder, bool patched)
{
    QByteArray big = moduleBytes(1, 20 * 1024 * 1024);
    if (patched) {
        // A few places, as a rebuilt library with a small fix changes them.
        for (const qint64 offset : {1000000, 5000000, 9000000, 14000000, 19000000})
            big.replace(offset, 4096, moduleBytes(99 + quint32(offset), 4096));
    }
    if (!writeFile(folder + "/lib/modules.bin", big))
        return false;
    // 199 further files, 40 MB together.
    for (int i = 0; i < 199; ++i) {
        QByteArray bytes = moduleBytes(quint32(i + 10), 40 * 1024 * 1024 / 199);
        if (patched && i < 3)
            bytes.replace(100, 32, "changed in the patch release....");
        if (!writeFile(folder + QString("/lib/part%1/file%2.dat").arg(i / 20).arg(i), bytes))
            return false;
    }
    return true;
}

bool publish(const QString &root, const QString &version, const QString &source)
{
    PublishRequest request;
    request.root = root;
    request.key = "jetrt";
    request.version = version;
    request.sourceDir = source;
    request.baseUrl = "http://127.0.0.1/packages";
    ModulePublisher publisher(request);
    if (!publisher.publish()) {
        std::fprintf(stderr, "publish failed: %s\n", qPrintable(publisher.error()));
        return false;
    }
    return true;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    // The figures, not the installation's own log.
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int runs = 5;
    if (args.size() >= 2 && args.first() == "--runs") {
        runs = std::max(1, args.at(1).toInt());
        args = args.mid(2);
    }
    QTemporaryDir temporary;
    const QString work = args.isEmpty() ? temporary.path() : args.first();
    QDir(work).removeRecursively();
    QDir().mkpath(work);

    QElapsedTimer clock;
    if (!makeModule(work + "/src-1.0", false) || !makeModule(work + "/src-1.1", true))
        return 1;
    const QString published = work + "/published";
    if (!publish(published, "1.0", work + "/src-1.0"))
        return 1;
    clock.start();
    if (!publish(published, "1.1", work + "/src-1.1"))
        return 1;
    const double publishSeconds = clock.nsecsElapsed() / 1e9;

    const QString basePackage = published + "/packages/jetrt-1.0.zip";
    const QString fullPackage = published + "/packages/jetrt-1.1.zip";
    const QString delta = published + "/packages/jetrt-1.1-from-1.0.delta.zip";
    const qint64 fullBytes = QFileInfo(fullPackage).size();
    const qint64 deltaBytes = QFileInfo(delta).size();
    if (deltaBytes <= 0)
        return 1;

    QList<double> fullTimes;
    QList<double> deltaTimes;
    for (int run = 0; run < runs * 2; ++run) {
        // Alternating, and the order flips every run, so neither gets the warmer cache.
        const bool useDelta = (run % 2 == 0) == (run / 2 % 2 == 0);
        const QString user = work + "/user";
        QDir(user).removeRecursively();
        if (JlCompress::extractDir(basePackage, user).isEmpty())
            return 1;
        const QString download = work + "/download.zip";
        QFile::remove(download);
        QFile::copy(useDelta ? delta : fullPackage, download);
        UpdateTaskList tasks{UpdateTask("jetrt", "bench", "jetrt", "1.0"),
                             UpdateTask("core", "bench", "core", "1.0")};
        clock.restart();
        if (useDelta) {
            if (installDeltaPackage(tasks, tasks.first(), download, "1.1", user).result !=
                DeltaInstallResult::Installed)
                return 1;
        } else {
            installPackage(tasks, tasks.first(), download, "1.1", user, nullptr);
        }
        const double seconds = clock.nsecsElapsed() / 1e9;
        StagedInstall::forgetCompleted(user);
        if (tasks.first().version != "1.1")
            return 1;
        (useDelta ? deltaTimes : fullTimes).append(seconds);
    }

    std::printf("module: 200 files, 60 MiB; patch release: one 20 MiB file changed in 5 places, "
                "3 small files changed\n");
    std::printf("full package  %10lld bytes\n", static_cast<long long>(fullBytes));
    std::printf("delta         %10lld bytes  (%.2f %% of the full package)\n",
                static_cast<long long>(deltaBytes), 100.0 * double(deltaBytes) / double(fullBytes));
    std::printf("install full  median %.3f s of %d runs\n", median(fullTimes), runs);
    std::printf("apply delta   median %.3f s of %d runs  (ratio %.2f)\n", median(deltaTimes), runs,
                median(deltaTimes) / median(fullTimes));
    std::printf("publishing 1.1 with its delta took %.1f s\n", publishSeconds);
    return 0;
}
