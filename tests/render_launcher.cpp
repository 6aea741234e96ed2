// Renders the launcher window to a PNG so that a reviewer can look at it:
//   render_launcher <output.png> [<icon.png>]
// The icon stands in for the platform module's ic_launcher.png of an installed system. The
// window's start-up sequence works in a temporary home folder of the renderer's own, and its
// update checks go to a closed port on 127.0.0.1 (see CMakeLists), never to a service.
#include "mainwindow.h"

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream err(stderr);
    if (args.size() < 2 || args.size() > 3) {
        err << "usage: render_launcher <output.png> [<icon.png>]\n";
        return 2;
    }

    QTemporaryDir home;
    if (!home.isValid()) {
        err << "cannot make a temporary home folder\n";
        return 1;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));

    MainWindow window;
    if (args.size() == 3)
        window.createIconLabel(args.at(2));
    window.show();
    QApplication::processEvents();

    if (!window.grab().save(args.at(1), "PNG")) {
        err << "cannot write " << args.at(1) << "\n";
        return 1;
    }
    return 0;
}
