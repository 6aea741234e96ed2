#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;

// Installs Qt's own translations (the standard buttons "Yes", "No", "Cancel" and the like) for
// `locale`'s UI languages, so they read in the user's language next to the launcher's own
// Chinese texts. The launcher's texts are left alone: Qt's files hold only Qt's classes.
//
// The .qm files are looked for first in "translations" beside the program, where Qt's
// deployment (windeployqt) puts them on Windows, then in the translations folder of the Qt
// installation (QLibraryInfo; on Debian the package qt6-translations-l10n fills it). Returns
// the file installed, or an empty string when neither place has one for the language; Qt's
// texts then stay in English.
QString installQtTranslations(QCoreApplication &app, const QLocale &locale = QLocale::system());

// Installs the loader's own translations for `locale`'s UI languages (translations/*.ts, built
// into the program), so that the texts its windows show in English in the source (the
// credentials dialog, the no-update notice, the download window's units) read in the user's
// language beside the Chinese ones. Returns the file installed, or an empty string when the
// loader has none for the language; its texts then stay as written.
QString installLoaderTranslations(QCoreApplication &app, const QLocale &locale = QLocale::system());
