// tolvar-publish: packs a module folder and points the module's appcast at the new package.
#include "modulekeys.h"
#include "modulepublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

int refuse(const QString &message)
{
    std::fprintf(stderr, "tolvar-publish: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvar-publish"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publishes one module into a published folder: packs SOURCE into "
                       "packages/KEY-VERSION.zip (entries under KEY/) and writes or updates "
                       "appcasts/KEY.json. Module keys: %1.")
            .arg(moduleKeys().join(QStringLiteral(", "))));
    parser.addHelpOption();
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
    parser.addOptions({rootOption, keyOption, versionOption, sourceOption, baseUrlOption,
                       changelogOption, changelogFileOption, openUrlOption});
    parser.process(app);

    if (!parser.positionalArguments().isEmpty()) {
        return refuse(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    }
    for (const QCommandLineOption *required :
         {&rootOption, &keyOption, &versionOption, &sourceOption, &baseUrlOption}) {
        if (!parser.isSet(*required))
            return refuse(QStringLiteral("missing --%1").arg(required->names().first()));
    }
    if (parser.isSet(changelogOption) && parser.isSet(changelogFileOption))
        return refuse(QStringLiteral("give --changelog or --changelog-file, not both"));

    PublishRequest request;
    request.root = parser.value(rootOption);
    request.key = parser.value(keyOption);
    request.version = parser.value(versionOption);
    request.sourceDir = parser.value(sourceOption);
    request.baseUrl = parser.value(baseUrlOption);
    request.changelog = parser.value(changelogOption);
    request.openUrl = parser.value(openUrlOption);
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
    return 0;
}
