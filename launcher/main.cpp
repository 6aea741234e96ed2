#include "logfile.h"
#include "mainwindow.h"
#include "qttranslations.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Before any window exists, so that every standard button and the loader's own texts read
    // in the user's language.
    installQtTranslations(app);
    installLoaderTranslations(app);
    // Everything the loader logs from here on also lands in a file a user can send; on Windows
    // the standard error stream of a GUI program goes nowhere.
    LogFile log(
        LogFile::defaultPath(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) +
                             QStringLiteral("/Tolvar")));
    LogFile::installAsMessageHandler(&log);
    MainWindow window;
    window.show();
    const int exitCode = app.exec();
    LogFile::installAsMessageHandler(nullptr);
    return exitCode;
}
