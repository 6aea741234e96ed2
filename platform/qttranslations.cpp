#include "qttranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

QString installQtTranslations(QCoreApplication &app, const QLocale &locale)
{
    const QStringList folders{QCoreApplication::applicationDirPath() +
                                  QStringLiteral("/translations"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString &folder : folders) {
        // Owned by the application, which keeps using it for as long as it runs.
        auto *translator = new QTranslator(&app);
        // Tries each of the locale's UI languages, e.g. qtbase_zh_CN.qm, then qtbase_zh.qm.
        if (translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), folder) &&
            QCoreApplication::installTranslator(translator)) {
            return translator->filePath();
        }
        delete translator;
    }
    return QString();
}

QString installLoaderTranslations(QCoreApplication &app, const QLocale &locale)
{
    auto *translator = new QTranslator(&app);
    // Tries e.g. tolvar_zh_CN.qm, then tolvar_zh.qm, which serves every Chinese system.
    if (translator->load(locale, QStringLiteral("tolvar"), QStringLiteral("_"),
                         QStringLiteral(":/translations")) &&
        QCoreApplication::installTranslator(translator)) {
        return translator->filePath();
    }
    delete translator;
    return QString();
}
