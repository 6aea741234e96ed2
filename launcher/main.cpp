#include "mainwindow.h"
#include "qttranslations.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Before any window exists, so that every standard button reads in the user's language.
    installQtTranslations(app);
    MainWindow window;
    window.show();
    return app.exec();
}
