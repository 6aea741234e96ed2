/*
 * Publishes one version of a module: its package, an optional signature, deltas from older
 * packages and the appcast that names them. problem() checks the request and loads the signing
 * key; publish() then reads the current appcast, refuses unwanted downgrades, and makes the new
 * files in a temporary folder. signPackage() and publishDeltas() leave their results in members,
 * so both must run before the appcast entry is put together. FileSwap finally moves the finished
 * files into the published folder, the appcast last. A failure inside publish() goes through
 * fail(), which also takes back the folders made on the way.
 */
#include "modulepublisher.h"

#include "appcast.h"
#include "deltabuilder.h"
#include "filedigest.h"
#include "modulekeys.h"
#include "packagesignature.h"
#include "publishedlayout.h"
#include "versioncompare.h"

#include <QFile>

#include <QDir>
#include <QFileInfo>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

bool isWebAddress(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// Resolves links where the path exists. canonicalFilePath() is empty for a path that does not
// exist, which is normal for a published folder yet to be made, so the cleaned absolute path
// serves then.
QString absoluteClean(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Bytes per read while copying, so that a large package is not held in memory as a whole.
constexpr qint64 COPY_PIECE = 1024 * 1024;

} // namespace

// Writes each file in full beside its target (QSaveFile), and only when every one is
// complete puts them all in place. Should the file system refuse one of the final renames,
// the targets already replaced get their old bytes back, so the published folder is never
// left half old, half new.
class FileSwap
{
public:
    // `what` names the file in the error: "the package", "the delta", "the appcast".
    bool addCopy(const QString &what, const QString &target, const QString &source, QString *error)
    {
        QFile in(source);
        // The file joins the list even if the copying then fails, so after a false result commit()
        // must not be called. Destroying the FileSwap instead discards the temporary files and
        // leaves the targets as they were.
        QSaveFile &out = open(target);
        if (!in.open(QIODevice::ReadOnly) || !out.isOpen()) {
            *error = QStringLiteral("cannot write %1 \"%2\": %3")
                         .arg(what, target, in.isOpen() ? out.errorString() : in.errorString());
            return false;
        }
        QByteArray piece(COPY_PIECE, Qt::Uninitialized);
        // read() gives 0 at the end of the file and -1 on an error. The loop ends at 0 only, so
        // that a negative count enters the body and is reported there. A file of 2.5 MiB normally
        // takes pieces of 1, 1 and 0.5 MiB.
        for (qint64 count; (count = in.read(piece.data(), piece.size())) != 0;) {
            if (count < 0 || out.write(piece.constData(), count) != count) {
                *error = QStringLiteral("cannot write %1 \"%2\": %3")
                             .arg(what, target, count < 0 ? in.errorString() : out.errorString());
                return false;
            }
        }
        return true;
    }

    bool addBytes(const QString &what, const QString &target, const QByteArray &bytes,
                  QString *error)
    {
        QSaveFile &out = open(target);
        if (out.isOpen() && out.write(bytes) == bytes.size())
            return true;
        *error = QStringLiteral("cannot write %1 \"%2\": %3").arg(what, target, out.errorString());
        return false;
    }

    // Puts every file in place; `backupDir` (an empty folder) keeps the replaced files' old
    // bytes until the last rename has succeeded.
    bool commit(const QString &backupDir, QString *error)
    {
        // Runs parallel to `files`: the entry at an index belongs to the file at that index, and
        // is empty if the target did not exist before.
        QStringList backups;
        for (const auto &file : files) {
            const QString target = file->fileName();
            QString backup;
            if (QFileInfo::exists(target)) {
                // Named by position, "0", "1" and so on, so that targets with equal file names in
                // different folders do not collide. QFile::copy() does not overwrite, which is why
                // the folder has to be empty.
                backup = backupDir + QStringLiteral("/%1").arg(backups.size());
                if (!QFile::copy(target, backup)) {
                    *error = QStringLiteral("cannot keep a copy of \"%1\" while it is replaced")
                                 .arg(target);
                    // No target has been replaced yet at this point, so there is nothing to put
                    // back.
                    return false;
                }
            }
            backups.append(backup);
        }
        // Begins only after the loop above has kept a copy of each existing target; renaming
        // inside that loop could replace a file before a later backup fails.
        for (qsizetype i = 0; i < qsizetype(files.size()); ++i) {
            if (files[i]->commit())
                continue;
            *error = QStringLiteral("cannot save \"%1\": %2")
                         .arg(files[i]->fileName(), files[i]->errorString());
            // The refused file still has its old contents, so only those before it are restored: a
            // refusal at index 2 puts back 0 and 1.
            for (qsizetype done = 0; done < i; ++done)
                restore(files[done]->fileName(), backups.at(done));
            return false;
        }
        return true;
    }

private:
    // The list holds pointers because a QSaveFile can be neither copied nor moved; the returned
    // reference therefore stays valid when the vector grows. The result of opening is not reported
    // here: callers test isOpen().
    QSaveFile &open(const QString &target)
    {
        files.push_back(std::make_unique<QSaveFile>(target));
        files.back()->open(QIODevice::WriteOnly);
        return *files.back();
    }

    static void restore(const QString &target, const QString &backup)
    {
        // No backup means the target was new, so undoing the swap means deleting it.
        if (backup.isEmpty()) {
            QFile::remove(target);
            return;
        }
        // The old bytes return through a QSaveFile of their own, so the target changes in one
        // rename and is not rewritten piece by piece.
        FileSwap undo;
        QString ignored;
        if (undo.addCopy(QString(), target, backup, &ignored))
            undo.files.front()->commit();
    }

    // In the order they were added, which is also the order commit() renames them in.
    std::vector<std::unique_ptr<QSaveFile>> files;
};

ModulePublisher::ModulePublisher(const PublishRequest &request)
    : request(request)
    , builder(request.key, request.sourceDir)
{}

QString ModulePublisher::packagePath() const
{
    return PublishedLayout::packagePath(
        request.root, PublishedLayout::packageFileName(request.key, request.version));
}

QString ModulePublisher::appcastPath() const
{
    return PublishedLayout::appcastPath(request.root, request.key);
}

// Trailing slashes are dropped first, so a base ending in "/files", "/files/" or "/files//" gives
// the same address.
QString ModulePublisher::downloadUrl() const
{
    QString base = request.baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1Char('/') + PublishedLayout::packageFileName(request.key, request.version);
}

// Returns the first obstacle as text, or an empty string. It is more than a check: it loads the
// signing key into `key`, and publish() depends on that, since a null key from then on means
// publishing unsigned. A key already loaded is kept for later calls.
QString ModulePublisher::problem()
{
    const QString reason = requestProblem();
    if (!reason.isEmpty())
        return reason;
    if (!request.signingKey.isEmpty() && key.isNull()) {
        QString keyError;
        if (!SigningKey::load(request.signingKey, &key, &keyError))
            return keyError;
    }
    return builder.problem();
}

// Looks at the request and the file system but changes neither, and stops at the first problem.
// The order matters for the messages: a path is compared only after it is known to be given and of
// the right kind.
QString ModulePublisher::requestProblem() const
{
    if (!isModuleKey(request.key)) {
        return QStringLiteral("unknown module key \"%1\"; the loader asks only for %2")
            .arg(request.key, moduleKeys().join(QStringLiteral(", ")));
    }

    if (request.version.trimmed().isEmpty())
        return QStringLiteral("the version must not be empty");
    // Slash and backslash are not among the characters, so a version cannot add a folder level to
    // the package's path.
    static const QRegularExpression versionCharacters(QStringLiteral("^[A-Za-z0-9._+-]+$"));
    if (!versionCharacters.match(request.version).hasMatch()) {
        return QStringLiteral("the version \"%1\" may hold only letters, digits and . _ + - "
                              "(it becomes part of the package's file name)")
            .arg(request.version);
    }
    static const QRegularExpression digit(QStringLiteral("[0-9]"));
    if (!digit.match(request.version).hasMatch()) {
        return QStringLiteral("the version \"%1\" holds no digit, so the loader could never "
                              "take it for a newer one")
            .arg(request.version);
    }
    // The loader orders versions by their first three numbers; a fourth one would make
    // 1.0.0.5 no newer than 1.0.0.4, and the update would never be offered.
    static const QRegularExpression fourNumbers(QStringLiteral(R"(\d+(\.\d+){3})"));
    if (fourNumbers.match(request.version).hasMatch()) {
        return QStringLiteral("the version \"%1\" has more than three numeric parts; the loader "
                              "compares only the first three")
            .arg(request.version);
    }

    // Zero is allowed and means no deltas; a negative count would reach resize() in
    // deltaBaseVersions().
    if (request.deltaCount < 0)
        return QStringLiteral("the number of deltas must not be negative");

    if (request.sourceDir.isEmpty())
        return QStringLiteral("no source folder given");
    const QFileInfo source(request.sourceDir);
    if (!source.exists())
        return QStringLiteral("the source folder \"%1\" does not exist").arg(request.sourceDir);
    if (!source.isDir())
        return QStringLiteral("the source \"%1\" is not a folder").arg(request.sourceDir);

    if (request.root.isEmpty())
        return QStringLiteral("no published folder given");
    const QFileInfo root(request.root);
    // A folder that does not exist yet is accepted, because publish() creates it.
    if (root.exists() && !root.isDir())
        return QStringLiteral("the published folder \"%1\" is not a folder").arg(request.root);
    const QString rootPath = absoluteClean(request.root);
    const QString sourcePath = absoluteClean(request.sourceDir);
    // The slash keeps a mere common beginning from matching: "/srv/app-out" does not lie inside
    // "/srv/app", but "/srv/app/out" does. A source folder inside the published folder is not
    // refused here.
    if (rootPath == sourcePath || rootPath.startsWith(sourcePath + QLatin1Char('/'))) {
        return QStringLiteral("the published folder \"%1\" lies inside the source folder \"%2\"; "
                              "the package would pack itself")
            .arg(request.root, request.sourceDir);
    }

    if (!isWebAddress(request.baseUrl)) {
        return QStringLiteral("the base address \"%1\" is not an http or https address")
            .arg(request.baseUrl);
    }
    const QUrl base(request.baseUrl, QUrl::StrictMode);
    if (base.hasQuery() || base.hasFragment()) {
        return QStringLiteral("the base address \"%1\" must not carry a query or fragment; the "
                              "package's file name is appended to it")
            .arg(request.baseUrl);
    }
    if (!request.openUrl.isEmpty() && !isWebAddress(request.openUrl)) {
        return QStringLiteral("the web page \"%1\" is not an http or https address")
            .arg(request.openUrl);
    }
    return QString();
}

QString ModulePublisher::orderProblem(const QJsonObject &appcast) const
{
    if (request.allowOlder)
        return QString();
    // A member missing at any level reads as an empty object or string, so a module published for
    // the first time ends up with an empty version and passes the digit test below as unordered.
    const QString published = appcast.value(QLatin1String("updates"))
                                  .toObject()
                                  .value(Appcast::platformKey())
                                  .toObject()
                                  .value(QLatin1String("latest-version"))
                                  .toString();
    // The same text again replaces the package of that version; a version without any digit
    // orders against nothing.
    static const QRegularExpression digit(QStringLiteral("[0-9]"));
    if (published == request.version || !digit.match(published).hasMatch())
        return QString();
    if (isNewerVersion(request.version, published))
        return QString();
    return QStringLiteral("the version \"%1\" is not newer than the published \"%2\" by the "
                          "loader's order, so loaders that have \"%2\" would never be offered "
                          "it; give --allow-older if that is meant")
        .arg(request.version, published);
}

// signPackage() and publishDeltas() report through here too, so publish() can simply return false
// after them without losing the reason or the clean-up.
bool ModulePublisher::fail(const QString &reason)
{
    failure = reason;
    removeMadeFolders();
    return false;
}

bool ModulePublisher::makeFolder(const QString &path)
{
    // Climbs from the wanted folder to the nearest existing one, putting each missing level in
    // front, so the list runs from parent to child. With only "/srv" present, "/srv/out/packages"
    // gives "/srv/out" and then "/srv/out/packages". mkdir() makes one level at a time, which lets
    // the levels be recorded for removal.
    QStringList missing;
    for (QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
         !QFileInfo::exists(folder); folder = QFileInfo(folder).path()) {
        missing.prepend(folder);
        // The top of a file system is its own parent; without this stop, a drive that does not
        // exist would keep the loop going forever.
        if (folder == QFileInfo(folder).path())
            break;
    }
    for (const QString &folder : std::as_const(missing)) {
        // mkdir() also fails when the folder has appeared in the meantime, which is fine as long
        // as it is a folder.
        if (!QDir().mkdir(folder) && !QFileInfo(folder).isDir())
            return false;
        madeFolders << folder;
    }
    return QFileInfo(path).isDir();
}

void ModulePublisher::removeMadeFolders()
{
    // Taken from the end, so a child goes before its parent. rmdir() removes empty folders only,
    // so one that has received files stays.
    while (!madeFolders.isEmpty())
        QDir().rmdir(madeFolders.takeLast());
}

bool ModulePublisher::publish()
{
    failure.clear();
    madeFolders.clear();
    const QString reason = problem();
    if (!reason.isEmpty())
        return fail(reason);

    QJsonObject appcast;
    QString readError;
    // The existing appcast is read before anything is made, both for the two checks below and
    // because its other members are carried over into the new one.
    if (!Appcast::readFile(appcastPath(), &appcast, &readError))
        return fail(readError);
    // Loaders built with the vendor's public key install only signed packages: replacing a
    // signed entry with an unsigned one would stop them updating this module, so it has to be
    // asked for.
    if (key.isNull() && !request.dropSignature) {
        const QJsonValue previous = appcast.value(QStringLiteral("updates"))
                                        .toObject()
                                        .value(Appcast::platformKey())
                                        .toObject()
                                        .value(QStringLiteral("signature"));
        if (!previous.toString().isEmpty()) {
            return fail(QStringLiteral("the appcast \"%1\" carries a package signature, which "
                                       "publishing without --signing-key would drop, and loaders "
                                       "built with the vendor's key would refuse the new "
                                       "package; give --signing-key, or --unsigned to publish "
                                       "it unsigned all the same")
                            .arg(appcastPath()));
        }
    }
    if (const QString order = orderProblem(appcast); !order.isEmpty())
        return fail(order);
    for (const QString &folder :
         {PublishedLayout::appcastsDir(request.root), PublishedLayout::packagesDir(request.root)}) {
        if (!makeFolder(folder))
            return fail(QStringLiteral("cannot create the folder \"%1\"").arg(folder));
    }

    // Everything is made aside, the package, its signature, the deltas from it and the
    // appcast, and only then swapped in together: a refusal or a failure at any step leaves
    // the published folder exactly as it was, also when the same version is published again.
    QTemporaryDir work;
    // The backup folder is a separate one because FileSwap::commit() needs it empty, while the
    // folder around it fills with the package and the deltas.
    if (!work.isValid() || !QDir(work.path()).mkdir(QStringLiteral("backup")))
        return fail(QStringLiteral("no temporary folder to make the package in"));
    const QString stagedPackage =
        work.filePath(PublishedLayout::packageFileName(request.key, request.version));
    QFile packageFile(stagedPackage);
    if (!packageFile.open(QIODevice::WriteOnly)) {
        return fail(QStringLiteral("cannot write the package \"%1\": %2")
                        .arg(stagedPackage, packageFile.errorString()));
    }
    if (!builder.write(&packageFile)) {
        return fail(QStringLiteral("cannot build the package \"%1\": %2")
                        .arg(packagePath(), builder.error()));
    }
    // Bytes still in the buffer are written here. close() returns no result, so a full disk has to
    // be noticed now, before the file is read back by name for signing and for the deltas.
    if (!packageFile.flush()) {
        return fail(QStringLiteral("cannot write the package \"%1\": %2")
                        .arg(stagedPackage, packageFile.errorString()));
    }
    packageFile.close();

    // The signature covers the package's bytes as they will lie in the published folder.
    packageSignature.clear();
    if (!key.isNull() && !signPackage(stagedPackage))
        return false;
    // Deltas are made from the package as published, so they produce exactly its files.
    QStringList stagedDeltas;
    // The new package is still outside the published folder, so the search for older packages in
    // there does not meet it.
    if (!publishDeltas(stagedPackage, work.path(), &stagedDeltas))
        return false;
    AppcastEntry entry;
    entry.latestVersion = request.version;
    entry.downloadUrl = downloadUrl();
    entry.changelog = request.changelog;
    entry.openUrl = request.openUrl;
    entry.signature = QString::fromLatin1(packageSignature);
    entry.deltas = publishedDeltas;
    // Made before the swap begins, so that from here on only writing and renaming files can fail.
    const QByteArray appcastBytes = Appcast::toBytes(Appcast::withEntry(appcast, entry));

    FileSwap swap;
    QString swapError;
    // Carries the first failure through to the end: once false, no further file is added and
    // `swapError` keeps its text.
    bool written =
        swap.addCopy(QStringLiteral("the package"), packagePath(), stagedPackage, &swapError);
    // publishedDeltas and stagedDeltas are filled side by side, so one index gives both the
    // version a delta starts from and its staged file.
    for (qsizetype i = 0; written && i < publishedDeltas.size(); ++i) {
        const QString target = PublishedLayout::packagePath(
            request.root, PublishedLayout::deltaFileName(request.key, publishedDeltas.at(i).from,
                                                         request.version));
        written = swap.addCopy(QStringLiteral("the delta"), target, stagedDeltas.at(i), &swapError);
    }
    // Last, so that it is the first file a loader could read that names the new ones.
    written = written &&
              swap.addBytes(QStringLiteral("the appcast"), appcastPath(), appcastBytes, &swapError);
    if (!written || !swap.commit(work.filePath(QStringLiteral("backup")), &swapError))
        return fail(swapError);
    // The folders now hold the published files and are to stay, so they are struck from the list
    // of what a failure takes back.
    madeFolders.clear();
    return true;
}

// What gets signed is a message made from the module key, the version and the package's digest,
// not the package itself. The result stays in packageSignature, which publish() has emptied
// before, so an unsigned run writes an empty signature into the entry.
bool ModulePublisher::signPackage(const QString &stagedPackage)
{
    QString readError;
    const QByteArray digest = fileSha256(stagedPackage, &readError);
    if (digest.isEmpty()) {
        return fail(QStringLiteral("cannot read the package \"%1\" back to sign it: %2")
                        .arg(packagePath(), readError));
    }
    packageSignature =
        key.sign(PackageSignature::signedMessage(request.key, request.version, digest));
    if (packageSignature.isEmpty())
        return fail(QStringLiteral("cannot sign the package \"%1\"").arg(packagePath()));
    return true;
}

// Chooses the versions to make deltas from, newest first and at most deltaCount of them.
// Publishing 1.4.0 beside 1.1.0, 1.2.0 and 1.3.0 with a count of 2 gives 1.3.0 and 1.2.0.
QStringList ModulePublisher::deltaBaseVersions() const
{
    QStringList versions;
    if (request.deltaCount == 0)
        return versions;
    // The wildcard is only a first sieve, as deltas are stored through the same packagePath();
    // packageVersion() decides, and names for which it returns nothing are passed over.
    const QStringList names = QDir(PublishedLayout::packagesDir(request.root))
                                  .entryList({request.key + QStringLiteral("-*.zip")}, QDir::Files);
    for (const QString &name : names) {
        const QString version = PublishedLayout::packageVersion(request.key, name);
        // Only versions a loader would update from: older than the one being published.
        if (!version.isEmpty() && isNewerVersion(request.version, version))
            versions.append(version);
    }
    // Sorted before the cut below, so that it is the oldest versions that fall away.
    std::sort(versions.begin(), versions.end(),
              [](const QString &a, const QString &b) { return isNewerVersion(a, b); });
    if (versions.size() > request.deltaCount)
        versions.resize(request.deltaCount);
    return versions;
}

// Makes one delta for each chosen base version, with three ways to end up without it: names that
// rule a delta out are noted in skippedDeltas, one that is too large is dropped quietly, and any
// other failure ends the publishing. A delta that is kept goes into both publishedDeltas and
// `stagedDeltas`, which must stay in step.
bool ModulePublisher::publishDeltas(const QString &stagedPackage, const QString &workDir,
                                    QStringList *stagedDeltas)
{
    publishedDeltas.clear();
    skippedDeltas.clear();
    QString base = request.baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    for (const QString &from : deltaBaseVersions()) {
        const QString fileName = PublishedLayout::deltaFileName(request.key, from, request.version);
        // This local `builder` hides the member of the same name, which makes the full package.
        DeltaBuilder builder(request.key, from,
                             PublishedLayout::packagePath(
                                 request.root, PublishedLayout::packageFileName(request.key, from)),
                             request.version, stagedPackage);
        const QString built = workDir + QLatin1Char('/') + fileName;
        if (!builder.build(built)) {
            // An empty reason means the build itself went wrong, such as a package that cannot be
            // unpacked, rather than that these two versions allow no delta.
            if (builder.unusableReason().isEmpty())
                return fail(builder.error());
            skippedDeltas.append(builder.error());
            continue;
        }
        // A delta no smaller than the full package saves nothing; the loader takes the package.
        const qint64 size = QFileInfo(built).size();
        // Equal size is dropped as well: against a package of 5,000,000 bytes, a delta of
        // 4,999,999 is the largest one kept.
        if (size >= QFileInfo(stagedPackage).size())
            continue;

        AppcastDelta delta;
        delta.from = from;
        delta.downloadUrl = base + QLatin1Char('/') + fileName;
        delta.size = size;
        if (!key.isNull()) {
            const QByteArray digest = fileSha256(built);
            // An unreadable delta and a failed signing both come out as an empty signature, so the
            // one test below covers them. The message includes `from`, which the package's message
            // does not have.
            const QByteArray signature = digest.isEmpty()
                                             ? QByteArray()
                                             : key.sign(PackageSignature::deltaSignedMessage(
                                                   request.key, from, request.version, digest));
            if (signature.isEmpty())
                return fail(QStringLiteral("cannot sign the delta \"%1\"")
                                .arg(PublishedLayout::packagePath(request.root, fileName)));
            delta.signature = QString::fromLatin1(signature);
        }
        publishedDeltas.append(delta);
        stagedDeltas->append(built);
    }
    return true;
}
