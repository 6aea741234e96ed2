// Runs the renderer as a separate process, as a reviewer would, and checks that the picture it
// leaves in the build folder is the launcher window.
#include "patience.h"
#include "windowpicture.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestRenderLauncher : public QObject
{
    Q_OBJECT
private slots:
    void rendersWindow();
};

namespace {

bool hasPixelNear(const QImage &image, const QRect &area, QRgb wanted, int tolerance)
{
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAbs(qRed(p) - qRed(wanted)) <= tolerance &&
                qAbs(qGreen(p) - qGreen(wanted)) <= tolerance &&
                qAbs(qBlue(p) - qBlue(wanted)) <= tolerance)
                return true;
        }
    }
    return false;
}

} // namespace

void TestRenderLauncher::rendersWindow()
{
    const QString output = QStringLiteral(TOLVAR_BUILD_DIR "/launcher-window.png");
    QFile::remove(output);

    // The window's start-up sequence works below the home folder; the renderer keeps a home of
    // its own, so the one it is started with (a stand-in for the real one) stays untouched.
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcess renderer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home.path());
    environment.remove("XDG_CONFIG_HOME");
    renderer.setProcessEnvironment(environment);
    renderer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    renderer.start(QStringLiteral(TOLVAR_RENDERER),
                   {output, QStringLiteral(TOLVAR_TEST_DATA "/ic_launcher.png")});
    QVERIFY(renderer.waitForFinished(PATIENCE_MS));
    QCOMPARE(renderer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(renderer.exitCode(), 0);
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());

    QVERIFY(QFileInfo(output).isFile());
    const QImage image(output);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(500, 250));

    // Background colour away from every label, white text in the title and status areas,
    // and the icon's own colour inside its 90 × 90 area.
    QCOMPARE(image.pixel(5, 240) & 0xffffff, QRgb(0x0A6B8D));
    QCOMPARE(image.pixel(490, 60) & 0xffffff, QRgb(0x0A6B8D));
    QVERIFY(hasPixelNear(image, QRect(10, 10, 300, 30), qRgb(255, 255, 255), 8));
    QVERIFY(hasPixelNear(image, QRect(180, 100, 300, 60), qRgb(255, 255, 255), 8));
    QVERIFY(hasPixelNear(image, QRect(60, 80, 90, 90), qRgb(0xF2, 0xA9, 0x00), 8));
    // The address the build sets, whole.
    const QString addressProblem = webAddressProblem(image);
    QVERIFY2(addressProblem.isEmpty(), qPrintable(addressProblem));
}

QTEST_GUILESS_MAIN(TestRenderLauncher)
#include "tst_render_launcher.moc"
