// A package is whatever the download location sent. When the archive check lets one through,
// unpacking it must not write a single byte outside the folder it is unpacked into, and it must
// leave no link behind that a later package could be written through.
#include "fuzzsupport.h"

#include "archivecheck.h"
#include "archiveunpacker.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSaveFile>
#include <QTemporaryDir>

namespace {

// The folder every input is unpacked under: deep, so that climbing out by a few levels still
// lands in territory we list, with files of our own at several levels to be overwritten.
struct Playground
{
    QTemporaryDir root;
    QString zipPath;
    QString parent;
    quint64 round = 0;

    Playground()
    {
        if (!root.isValid())
            qFatal("cannot create a temporary folder: %s", qPrintable(root.errorString()));
        parent = root.filePath(QStringLiteral("a/b/c/d/e"));
        QDir().mkpath(parent);
        zipPath = root.filePath(QStringLiteral("package.zip"));
        for (const QString &sentinel :
             {QStringLiteral("sentinel.txt"), QStringLiteral("a/b/sentinel.txt"),
              QStringLiteral("a/b/c/d/e/sibling.txt"), QStringLiteral("a/b/c/d/e/escaped.txt")}) {
            QFile file(root.filePath(sentinel));
            if (!file.open(QIODevice::WriteOnly) || file.write("ours\n") != 5)
                qFatal("cannot write %s", qPrintable(file.fileName()));
        }
    }
};

Playground &playground()
{
    static Playground *instance = new Playground;
    return *instance;
}

bool isInside(const QString &path, const QString &folder)
{
    return QDir::cleanPath(path).startsWith(QDir::cleanPath(folder) + QLatin1Char('/'));
}

// Everything under `root` except `skip`, with what would change if it were written to.
// Links are listed, never followed.
QMap<QString, QString> snapshot(const QString &root, const QString &skip)
{
    QMap<QString, QString> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path == skip || isInside(path, skip))
            continue;
        const QFileInfo info = it.fileInfo();
        QString state = info.isSymLink() ? QStringLiteral("link to ") + info.symLinkTarget()
                        : info.isDir()   ? QStringLiteral("folder")
                                         : QStringLiteral("file %1").arg(info.size());
        if (info.isFile() && !info.isSymLink() && info.size() < 4096) {
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                state += QLatin1Char(' ') + QString::fromLatin1(file.readAll().toHex());
        }
        entries.insert(path, state);
    }
    return entries;
}

QStringList linksUnder(const QString &folder)
{
    QStringList links;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isSymLink())
            links.append(path);
    }
    return links;
}

int filesUnder(const QString &folder)
{
    int files = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++files;
    }
    return files;
}

// Unpacked entries may carry modes that forbid removing them; take the folder back first.
void removeTree(const QString &folder)
{
    if (QDir(folder).removeRecursively())
        return;
    QDirIterator it(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink())
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QDir(folder).removeRecursively();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    playground();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Playground &p = playground();
    {
        QFile zip(p.zipPath);
        if (!zip.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            zip.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            qFatal("cannot write %s", qPrintable(p.zipPath));
    }

    const ArchiveCheck check = checkArchive(p.zipPath);
    if (!check.isSafe()) {
        FUZZ_CHECK(!check.reason.isEmpty(), "a package refused without a reason");
        return 0;
    }

    // A fresh folder every time: nothing an earlier input left can hide what this one does.
    const QString target = QDir(p.parent).filePath(QStringLiteral("out-%1").arg(++p.round));
    const QMap<QString, QString> before = snapshot(p.root.path(), target);
    QDir().mkpath(target);
    // Two readers at once, as the installer runs them.
    const UnpackResult unpacked = unpackArchive(p.zipPath, target, 2);
    const QMap<QString, QString> after = snapshot(p.root.path(), target);

    for (auto it = after.cbegin(); it != after.cend(); ++it)
        FUZZ_CHECK(before.value(it.key()) == it.value(), "written outside the target: %s (%s)",
                   qPrintable(it.key()), qPrintable(it.value()));
    for (auto it = before.cbegin(); it != before.cend(); ++it)
        FUZZ_CHECK(after.contains(it.key()), "removed outside the target: %s",
                   qPrintable(it.key()));
    FUZZ_CHECK(unpacked.ok || !unpacked.error.isEmpty(), "a failed unpacking without a reason");
    // No entry yields more than the central directory declares.
    qint64 written = 0;
    QDirIterator files(target, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        written += files.fileInfo().size();
    }
    FUZZ_CHECK(quint64(written) <= check.declaredBytes, "%lld bytes unpacked, %llu declared",
               written, static_cast<unsigned long long>(check.declaredBytes));
    const QStringList links = linksUnder(target);
    FUZZ_CHECK(links.isEmpty(), "a package called safe left a link: %s", qPrintable(links.first()));
    // The installer takes a package with files for a module only on the check's file count;
    // a count that unpacks to no file would record a version with nothing installed.
    if (unpacked.ok && check.fileCount > 0)
        FUZZ_CHECK(filesUnder(target) > 0, "%d files counted, none unpacked", check.fileCount);

    removeTree(target);
    return 0;
}
