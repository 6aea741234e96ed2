// The launcher window as the user sees it: frameless, fixed, coloured, four labels placed by
// hand and centred on the primary screen by the launcher's own rounding rule.
#include "launchedapplication.h"
#include "mainwindow.h"
#include "testhome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLockFile>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <type_traits>

static_assert(std::is_same_v<MainWindow::UpdateTask, UpdateTask>,
              "the window's module record is the shared one");

// Must match the WEB_ADDRESS given to this test in tests/CMakeLists.txt.
static const QString TEST_WEB_ADDRESS = QStringLiteral("www.window-test.example");

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void windowProperties();
    void form();
    void labels_data();
    void labels();
    void placement();
    void iconLabel_data();
    void iconLabel();
    void iconOnEveryStart_data();
    void iconOnEveryStart();
    void webAddressShownWhole_data();
    void webAddressShownWhole();
    void windowWhenTheStartEnds_data();
    void windowWhenTheStartEnds();

private:
    // A window whose start-up sequence works below `homePath` instead of the shared home; none
    // when that home cannot be put in place.
    std::unique_ptr<MainWindow> windowAt(const QString &homePath);

    QTemporaryDir home;
};

std::unique_ptr<MainWindow> TestMainWindow::windowAt(const QString &homePath)
{
    const TestHome ownHome(homePath);
    if (!ownHome.failure().isEmpty()) {
        qWarning("%s", qUtf8Printable(ownHome.failure()));
        return nullptr;
    }
    return std::make_unique<MainWindow>();
}

void TestMainWindow::initTestCase()
{
    // The constructor goes on into the start-up sequence, which works below the home folder.
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
}

void TestMainWindow::windowProperties()
{
    MainWindow window;
    QCOMPARE(window.windowFlags(), Qt::Window | Qt::FramelessWindowHint);
    QCOMPARE(window.size(), QSize(500, 250));
    QCOMPARE(window.minimumSize(), QSize(500, 250));
    QCOMPARE(window.maximumSize(), QSize(500, 250));
    QCOMPARE(window.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(window.styleSheet(), QString("background-color: #0A6B8D"));
    QVERIFY(!window.isVisible());

    // Shown, it keeps its size and stays without a frame.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(500, 250));
    QCOMPARE(window.frameGeometry().size(), QSize(500, 250));
}

void TestMainWindow::form()
{
    MainWindow window;
    QCOMPARE(window.objectName(), QString("MainWindow"));
    QCOMPARE(window.windowTitle(), QString("MainWindow"));
    QVERIFY(window.centralWidget());
    QCOMPARE(window.centralWidget()->objectName(), QString("centralwidget"));
    QCOMPARE(window.menuBar()->objectName(), QString("menubar"));
    QVERIFY(window.menuBar()->actions().isEmpty());
    QCOMPARE(window.statusBar()->objectName(), QString("statusbar"));
}

void TestMainWindow::labels_data()
{
    QTest::addColumn<int>("order");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<int>("pointSize");

    // Two spaces between the halves of the slogan, and the version right after the colon.
    QTest::newRow("titleLabel") << 0 << "拓瓦(tolvar) 更顺手  更安心 Loader:1.0.7"
                                << QRect(10, 10, 300, 30) << 10;
    QTest::newRow("makerLabel") << 1 << "澄岚科技有限公司出品" << QRect(345, 210, 200, 30) << 9;
    // Placed to show the whole address: see webAddressShownWhole.
    QTest::newRow("webAddressLabel") << 2 << TEST_WEB_ADDRESS << QRect() << 9;
    QTest::newRow("statusLabel") << 3 << "检查更新中..." << QRect(180, 100, 300, 60) << 16;
}

void TestMainWindow::labels()
{
    QFETCH(int, order);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);

    MainWindow window;
    // Direct children of the window, in the order they were made; the start-up sequence adds
    // the icon label last.
    const QList<QLabel *> labels = window.findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 5);
    const QLabel *label = labels.at(order);
    QCOMPARE(label->objectName(), QString(QTest::currentDataTag()));
    QCOMPARE(label->parentWidget(), &window);
    QCOMPARE(label->text(), text);
    const QRect placed = label->geometry();
    if (geometry.isValid())
        QCOMPARE(placed, geometry);
    QCOMPARE(label->styleSheet(), QString("color: white;"));
    QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(label->font().families(), QStringList{"Microsoft YaHei"});
    QCOMPARE(label->font().pointSize(), pointSize);
    QCOMPARE(label->font().weight(), QFont::Bold);
    QVERIFY(!label->font().italic());

    // Showing the window neither moves nor restyles the labels.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(label->geometry(), placed);
    QCOMPARE(label->font().pointSize(), pointSize);
    QVERIFY(label->isVisible());
}

// CTest runs this case on three offscreen screens: the default one and the two configured in
// tests/data/offscreen-*.json.
void TestMainWindow::placement()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    QVERIFY(screen);
    const QRect available = screen->availableGeometry();
    // Centres with inclusive right/bottom edges and division truncating toward zero; the
    // window's own centre is (249, 124).
    const QPoint expected((available.left() + available.right()) / 2 - 249,
                          (available.top() + available.bottom()) / 2 - 124);

    const QHash<QString, QPoint> knownScreens = {
        {"ScreenOf800x600", QPoint(150, 175)},
        // x from -1001 to -2: the centre -501.5 truncates to -501 (not -502).
        {"OddScreenLeftOfOrigin", QPoint(-750, 296)},
    };
    if (knownScreens.contains(screen->name()))
        QCOMPARE(expected, knownScreens.value(screen->name()));
    qInfo() << "screen" << screen->name() << available << "top-left" << expected;

    MainWindow window;
    QCOMPARE(window.pos(), expected);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.pos(), expected);
    QCOMPARE(window.geometry(), QRect(expected, QSize(500, 250)));
}

void TestMainWindow::iconLabel_data()
{
    QTest::addColumn<QSize>("imageSize");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<QSize>("pixmapSize");

    QTest::newRow("wide icon keeps its aspect")
        << QSize(180, 120) << QByteArray("PNG") << QSize(90, 60);
    QTest::newRow("small icon scaled up") << QSize(45, 45) << QByteArray("PNG") << QSize(90, 90);
    // Read by what the file holds, not by its name: a format every build reads (BMP is in
    // QtGui itself), and JPEG where the build has its plugin (the Windows build has none).
    QTest::newRow("BMP under a .png name") << QSize(64, 128) << QByteArray("BMP") << QSize(45, 90);
    if (QImageReader::supportedImageFormats().contains("jpeg"))
        QTest::newRow("JPEG under a .png name")
            << QSize(64, 128) << QByteArray("JPEG") << QSize(45, 90);
    QTest::newRow("missing file") << QSize() << QByteArray() << QSize(0, 0);
}

void TestMainWindow::iconLabel()
{
    QFETCH(QSize, imageSize);
    QFETCH(QByteArray, format);
    QFETCH(QSize, pixmapSize);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("winx64/ic_launcher.png");
    if (!format.isEmpty()) {
        QVERIFY(QDir().mkpath(dir.filePath("winx64")));
        QImage image(imageSize, QImage::Format_RGB32);
        image.fill(QColor(200, 40, 40));
        QVERIFY(image.save(path, format.constData()));
    }

    MainWindow window;
    QLabel *icon = window.createIconLabel(path);
    QVERIFY(icon);
    QCOMPARE(icon->parentWidget(), &window);
    QCOMPARE(icon->geometry(), QRect(60, 80, 90, 90));
    QCOMPARE(icon->pixmap().size(), pixmapSize);
    QCOMPARE(icon->pixmap().isNull(), format.isEmpty());

    // The four text labels and the start-up sequence's icon label are there either way.
    QCOMPARE(window.findChildren<QLabel *>(Qt::FindDirectChildrenOnly).size(), 6);
}

void TestMainWindow::iconOnEveryStart_data()
{
    QTest::addColumn<QString>("marker"); // run.locked before the start; empty for none
    QTest::addColumn<QString>("markerAfter");
    QTest::addColumn<bool>("platformFolderAfter");

    QTest::newRow("no marker") << QString() << QString() << true;
    QTest::newRow("marker found the first time") << "first"
                                                 << "second" << true;
    // This start deletes the platform module's folder, icon and all, before the window is
    // built; the window shows the icon all the same.
    QTest::newRow("marker found the second time") << "second"
                                                  << "third" << false;
}

void TestMainWindow::iconOnEveryStart()
{
    QFETCH(QString, marker);
    QFETCH(QString, markerAfter);
    QFETCH(bool, platformFolderAfter);

    QTemporaryDir ownHome;
    QVERIFY(ownHome.isValid());
    const QString modules = ownHome.filePath("Documents/Tolvar/assets");
    QVERIFY(QDir().mkpath(modules + "/winx64"));
    QImage image(QSize(120, 60), QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    QVERIFY(image.save(modules + "/winx64/ic_launcher.png", "PNG"));
    if (!marker.isEmpty()) {
        QFile file(modules + "/run.locked");
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(marker.toUtf8()), qint64(marker.size()));
    }

    const std::unique_ptr<MainWindow> window = windowAt(ownHome.path());
    QVERIFY(window);

    QCOMPARE(QFileInfo::exists(modules + "/winx64"), platformFolderAfter);
    QFile markerFile(modules + "/run.locked");
    if (markerAfter.isEmpty()) {
        QVERIFY(!markerFile.exists());
    } else {
        QVERIFY(markerFile.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(markerFile.readAll()), markerAfter);
    }
    const auto *icon = window->findChild<QLabel *>("iconLabel", Qt::FindDirectChildrenOnly);
    QVERIFY(icon);
    QCOMPARE(icon->geometry(), QRect(60, 80, 90, 90));
    QCOMPARE(icon->pixmap().size(), QSize(90, 45));
    QCOMPARE(icon->pixmap().toImage().pixelColor(45, 22), QColor(200, 40, 40));
}

void TestMainWindow::webAddressShownWhole_data()
{
    QTest::addColumn<QString>("address"); // empty: the one the build sets
    QTest::addColumn<bool>("elided");

    QTest::newRow("the build's address") << QString() << false;
    QTest::newRow("short address keeps its place") << "a.cn" << false;
    QTest::newRow("longer than its old place") << "www.chenglan-software.example.com" << false;
    QTest::newRow("address wider than the window")
        << "www.example.com/" + QString(120, 'x') + "/end" << true;
}

// The address is shown whole, wherever on its line that needs, and inside the window; only one
// wider than the window is shortened, and then the whole of it is the tooltip.
void TestMainWindow::webAddressShownWhole()
{
    QFETCH(QString, address);
    QFETCH(bool, elided);

    // A home of its own: the windows' runs in the shared one advance its start-failure marker.
    QTemporaryDir ownHome;
    QVERIFY(ownHome.isValid());
    const std::unique_ptr<MainWindow> window = windowAt(ownHome.path());
    QVERIFY(window);
    auto *label = window->findChild<QLabel *>("webAddressLabel", Qt::FindDirectChildrenOnly);
    QVERIFY(label);
    if (address.isEmpty())
        address = TEST_WEB_ADDRESS;
    else
        MainWindow::placeWebAddress(label, address, window->width());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    const QRect placed = label->geometry();
    QVERIFY2(QRect(10, 0, 480, 250).contains(placed), qPrintable(QDebug::toString(placed)));
    // On the line the address has always had.
    QVERIFY2(qAbs(placed.center().y() - 210) <= 1, qPrintable(QDebug::toString(placed)));
    QVERIFY(placed.height() >= label->fontMetrics().height());
    const int wholeWidth = label->fontMetrics().horizontalAdvance(address);
    if (elided) {
        QCOMPARE(placed.width(), 480);
        QVERIFY(label->text() != address);
        QVERIFY(label->text().startsWith("www.example.com/"));
        QVERIFY(label->text().endsWith("/end"));
        QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= placed.width());
        QCOMPARE(label->toolTip(), address);
    } else {
        QCOMPARE(label->text(), address);
        QVERIFY2(placed.width() >= wholeWidth, qPrintable(QDebug::toString(placed)));
        QCOMPARE(label->toolTip(), QString());
        // Where it fits, it begins where it always began.
        if (400 + wholeWidth <= 490)
            QCOMPARE(placed.x(), 400);
    }
}

// Prepares the user data folder; a lock it takes is held until the window has been checked.
using Arrange =
    std::function<void(const QString &userDataPath, std::unique_ptr<QLockFile> &heldLock)>;

void TestMainWindow::windowWhenTheStartEnds_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("icon");

    // The window is built after the checks have left, or when the start ends before they do;
    // either way it must be the window the start had reached.
    QTest::newRow("checks sent") << Arrange([](const QString &, std::unique_ptr<QLockFile> &) {})
                                 << "检查更新中..." << true;
    QTest::newRow("no module folder")
        << Arrange([](const QString &userDataPath, std::unique_ptr<QLockFile> &) {
               // A file where the documents folder should be: the module folder cannot be made.
               QFile blocker(QFileInfo(userDataPath).path());
               QVERIFY(blocker.open(QIODevice::WriteOnly));
           })
        << "启动中..." << false;
    QTest::newRow("another loader running")
        << Arrange([](const QString &userDataPath, std::unique_ptr<QLockFile> &heldLock) {
               QVERIFY(QDir().mkpath(userDataPath));
               heldLock = std::make_unique<QLockFile>(userDataPath + "/loader.lock");
               QVERIFY(heldLock->tryLock(0));
           })
        << "启动中..." << false;
    QTest::newRow("application still running")
        << Arrange([](const QString &userDataPath, std::unique_ptr<QLockFile> &) {
               const QString modules = userDataPath + "/assets";
               QVERIFY(QDir().mkpath(modules));
               QFile marker(modules + "/run.locked");
               QVERIFY(marker.open(QIODevice::WriteOnly));
               // This test stands in for the application an earlier run started.
               QVERIFY(LaunchedApplication::record(modules, QCoreApplication::applicationPid()));
           })
        << "检查库文件..." << true;
}

void TestMainWindow::windowWhenTheStartEnds()
{
    QFETCH(Arrange, arrange);
    QFETCH(QString, status);
    QFETCH(bool, icon);

    QTemporaryDir ownHome;
    QVERIFY(ownHome.isValid());
    std::unique_ptr<QLockFile> heldLock;
    arrange(ownHome.filePath("Documents/Tolvar"), heldLock);
    if (QTest::currentTestFailed())
        return;
    const std::unique_ptr<MainWindow> built = windowAt(ownHome.path());
    QVERIFY(built);
    const MainWindow &window = *built;

    QCOMPARE(window.menuBar()->objectName(), QString("menubar"));
    QCOMPARE(window.size(), QSize(500, 250));
    const QList<QLabel *> labels = window.findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), icon ? 5 : 4);
    QCOMPARE(labels.at(3)->objectName(), QString("statusLabel"));
    QCOMPARE(labels.at(3)->text(), status);
    if (icon)
        QCOMPARE(labels.last()->objectName(), QString("iconLabel"));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
