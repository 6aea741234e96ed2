// The launcher window as the user sees it: frameless, fixed, coloured, four labels placed by
// hand and centred on the primary screen by the launcher's own rounding rule.
#include "mainwindow.h"

#include <QImage>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <type_traits>

static_assert(std::is_same_v<MainWindow::UpdateTask, UpdateTask>,
              "the window's module record is the shared one");

// Must match the WEB_ADDRESS given to this test in tests/CMakeLists.txt.
static const QString TEST_WEB_ADDRESS = QStringLiteral("www.window-test.example");

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void windowProperties();
    void form();
    void labels_data();
    void labels();
    void placement();
    void iconLabel_data();
    void iconLabel();
};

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
    QTest::newRow("webAddressLabel") << 2 << TEST_WEB_ADDRESS << QRect(400, 205, 200, 10) << 9;
    QTest::newRow("statusLabel") << 3 << "启动中..." << QRect(180, 100, 300, 60) << 16;
}

void TestMainWindow::labels()
{
    QFETCH(int, order);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(int, pointSize);

    MainWindow window;
    // Direct children of the window, in the order they were made.
    const QList<QLabel *> labels = window.findChildren<QLabel *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 4);
    const QLabel *label = labels.at(order);
    QCOMPARE(label->objectName(), QString(QTest::currentDataTag()));
    QCOMPARE(label->parentWidget(), &window);
    QCOMPARE(label->text(), text);
    QCOMPARE(label->geometry(), geometry);
    QCOMPARE(label->styleSheet(), QString("color: white;"));
    QCOMPARE(label->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    QCOMPARE(label->font().families(), QStringList{"Microsoft YaHei"});
    QCOMPARE(label->font().pointSize(), pointSize);
    QCOMPARE(label->font().weight(), QFont::Bold);
    QVERIFY(!label->font().italic());

    // Showing the window neither moves nor restyles the labels.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(label->geometry(), geometry);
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

    // The four text labels are there either way.
    QCOMPARE(window.findChildren<QLabel *>(Qt::FindDirectChildrenOnly).size(), 5);
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
