// tolvar-publish: packs a module folder and points the module's appcast at the new package.
#include "modulekeys.h"
#include "modulepublisher.h"
#include "projectvalues.h"
#include "signingkey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>

#include <cstdio>

namespace {

// Returns 1, so that a caller can print the reason and leave with a failing exit status in one
// statement. Standard error keeps the message apart from the results on standard output.
int refuse(const QString &message)
{
    std::fprintf(stderr, "tolvar-publish: %s\n", qPrintable(message));
    return 1;
}

// Makes the vendor's key pair. The private key goes only into its file; the public key, which
// every loader is built with, is printed and optionally written to a file for the build.
int generateKey(const QString &privateKeyPath, const QString &publicKeyPath)
{
    SigningKey key;
    QString error;
    if (!SigningKey::generate(privateKeyPath, &key, &error))
        return refuse(error);
    // The line break belongs to the bytes written to the file as well as to those printed, so both
    // outputs are the same.
    const QByteArray publicKey = key.publicKeyBase64() + '\n';
    if (!publicKeyPath.isEmpty()) {
        QSaveFile file(publicKeyPath);
        // The size comparison catches a short write, and commit() runs only after it, so an
        // incomplete key does not replace a file that is already there.
        if (!file.open(QIODevice::WriteOnly) || file.write(publicKey) != publicKey.size() ||
            !file.commit()) {
            return refuse(QStringLiteral("cannot write the public key \"%1\": %2")
                              .arg(publicKeyPath, file.errorString()));
        }
    }
    // Printed last, so a key on standard output means that the file, if one was asked for, has
    // been written too.
    std::fputs(publicKey.constData(), stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvar-publish"));
    QCoreApplication::setApplicationVersion(QLatin1String(LOADER_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publishes one module into a published folder: packs SOURCE into "
                       "packages/KEY-VERSION.zip (entries under KEY/) and writes or updates "
                       "appcasts/KEY.json, signed with --signing-key if given. Module keys: %1.\n"
                       "With --generate-key FILE, makes a new signing key pair instead: the "
                       "private key into FILE (owner-only permissions), the public key, which "
                       "the loader is built with, to standard output.")
            .arg(moduleKeys().join(QStringLiteral(", "))));
    parser.addHelpOption();
    // "--version VERSION" names the version being published, so Qt's standard version option
    // cannot be added whole: the tool's own version answers to "-v", and to "--version" when it
    // stands alone, where it cannot be a forgotten value.
    const QCommandLineOption toolVersionOption(
        QStringLiteral("v"),
        QStringLiteral("Displays version information (so does --version given alone)."));
    const QCommandLineOption rootOption(
        QStringLiteral("root"), QStringLiteral("The published folder (created if missing)."),
        QStringLiteral("folder"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("The module key."),
                                       QStringLiteral("key"));
    const QCommandLineOption versionOption(QStringLiteral("version"),
                                           QStringLiteral("The version being published."),
                                           QStringLiteral("version"));
    const QCommandLineOption sourceOption(QStringLiteral("source"),
                                          QStringLiteral("The folder holding the module's files."),
                                          QStringLiteral("folder"));
    const QCommandLineOption baseUrlOption(
        QStringLiteral("base-url"),
        QStringLiteral("Address at which the published folder's packages/ will be served, "
                       "e.g. https://updates.example.com/packages."),
        QStringLiteral("url"));
    const QCommandLineOption changelogOption(
        QStringLiteral("changelog"), QStringLiteral("Rich text shown in the update prompt."),
        QStringLiteral("text"));
    const QCommandLineOption changelogFileOption(
        QStringLiteral("changelog-file"),
        QStringLiteral("UTF-8 file whose text is shown in the update prompt."),
        QStringLiteral("file"));
    const QCommandLineOption openUrlOption(
        QStringLiteral("open-url"),
        QStringLiteral("Web page the update prompt opens instead of downloading."),
        QStringLiteral("url"));
    const QCommandLineOption signingKeyOption(
        QStringLiteral("signing-key"),
        QStringLiteral("The vendor's Ed25519 private key (PEM); the appcast then carries the "
                       "package's signature."),
        QStringLiteral("file"));
    const QCommandLineOption unsignedOption(
        QStringLiteral("unsigned"),
        QStringLiteral("Publish without a signature even though the module's appcast carries "
                       "one; loaders built with the vendor's public key will refuse the package."));
    const QCommandLineOption generateKeyOption(
        QStringLiteral("generate-key"),
        QStringLiteral("Make a new key pair and write its private key to this file, which must "
                       "not exist yet."),
        QStringLiteral("file"));
    const QCommandLineOption publicKeyOutOption(
        QStringLiteral("public-key-out"),
        QStringLiteral("With --generate-key: also write the public key to this file."),
        QStringLiteral("file"));
    const QCommandLineOption allowOlderOption(
        QStringLiteral("allow-older"),
        QStringLiteral("Publish even when the loader would not take the version for newer than "
                       "the one the appcast names now (a deliberate step back); loaders that "
                       "installed the newer one keep it."));
    const QCommandLineOption deltasOption(
        QStringLiteral("deltas"),
        QStringLiteral("Also make a delta package from each of the newest N older versions whose "
                       "package is in the published folder (default 3; 0 for none)."),
        QStringLiteral("N"), QStringLiteral("3"));
    parser.addOptions(
        {signingKeyOption, unsignedOption, generateKeyOption, publicKeyOutOption, deltasOption});
    parser.addOption(allowOlderOption);
    parser.addOptions({rootOption, keyOption, versionOption, sourceOption, baseUrlOption,
                       changelogOption, changelogFileOption, openUrlOption});
    parser.addOption(toolVersionOption);
    if (QCoreApplication::arguments() ==
        QStringList{QCoreApplication::arguments().value(0), QStringLiteral("--version")})
        parser.showVersion();
    parser.process(app);
    if (parser.isSet(toolVersionOption))
        parser.showVersion();

    if (!parser.positionalArguments().isEmpty()) {
        return refuse(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    }
    if (parser.isSet(generateKeyOption)) {
        for (const QCommandLineOption *other :
             {&rootOption, &keyOption, &versionOption, &sourceOption, &baseUrlOption,
              &changelogOption, &changelogFileOption, &openUrlOption, &signingKeyOption,
              &unsignedOption, &allowOlderOption, &deltasOption}) {
            if (parser.isSet(*other)) {
                return refuse(QStringLiteral("--generate-key makes a key and publishes nothing; "
                                             "--%1 does not go with it")
                                  .arg(other->names().first()));
            }
        }
        return generateKey(parser.value(generateKeyOption), parser.value(publicKeyOutOption));
    }
    if (parser.isSet(publicKeyOutOption))
        return refuse(QStringLiteral("--public-key-out goes only with --generate-key"));
    for (const QCommandLineOption *required :
         {&rootOption, &keyOption, &versionOption, &sourceOption, &baseUrlOption}) {
        if (!parser.isSet(*required))
            return refuse(QStringLiteral("missing --%1").arg(required->names().first()));
    }
    if (parser.isSet(changelogOption) && parser.isSet(changelogFileOption))
        return refuse(QStringLiteral("give --changelog or --changelog-file, not both"));
    if (parser.isSet(signingKeyOption) && parser.isSet(unsignedOption))
        return refuse(QStringLiteral("give --signing-key or --unsigned, not both"));

    PublishRequest request;
    request.root = parser.value(rootOption);
    request.key = parser.value(keyOption);
    request.version = parser.value(versionOption);
    request.sourceDir = parser.value(sourceOption);
    request.baseUrl = parser.value(baseUrlOption);
    request.changelog = parser.value(changelogOption);
    request.openUrl = parser.value(openUrlOption);
    request.signingKey = parser.value(signingKeyOption);
    request.allowOlder = parser.isSet(allowOlderOption);
    request.dropSignature = parser.isSet(unsignedOption);
    bool deltaCountRead = false;
    request.deltaCount = parser.value(deltasOption).toInt(&deltaCountRead);
    if (!deltaCountRead || request.deltaCount < 0) {
        return refuse(QStringLiteral("--deltas wants a number of versions, 0 or more, not \"%1\"")
                          .arg(parser.value(deltasOption)));
    }
    if (parser.isSet(changelogFileOption)) {
        QFile changelog(parser.value(changelogFileOption));
        if (!changelog.open(QIODevice::ReadOnly)) {
            return refuse(QStringLiteral("cannot read the changelog \"%1\": %2")
                              .arg(changelog.fileName(), changelog.errorString()));
        }
        request.changelog = QString::fromUtf8(changelog.readAll()).trimmed();
    }

    ModulePublisher publisher(request);
    if (!publisher.publish())
        return refuse(publisher.error());
    std::printf("published %s %s: %d files, %lld bytes\n  package  %s\n  appcast  %s\n"
                "  download %s\n",
                qPrintable(request.key), qPrintable(request.version), publisher.fileCount(),
                static_cast<long long>(publisher.byteCount()), qPrintable(publisher.packagePath()),
                qPrintable(publisher.appcastPath()), qPrintable(publisher.downloadUrl()));
    if (!publisher.signature().isEmpty())
        std::printf("  signed   %s\n", publisher.signature().constData());
    for (const AppcastDelta &delta : publisher.deltas()) {
        std::printf("  delta    from %s: %lld bytes, %s\n", qPrintable(delta.from),
                    static_cast<long long>(delta.size), qPrintable(delta.downloadUrl));
    }
    for (const QString &reason : publisher.skipped())
        std::printf("  no delta %s\n", qPrintable(reason));
    return 0;
}
