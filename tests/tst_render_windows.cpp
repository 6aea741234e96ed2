// Runs the window renderer as a reviewer would (on a virtual X display when Xvfb is installed,
// off screen otherwise; on Windows on its desktop), once on an English system and once on a
// Chinese one, and checks that each picture it leaves in the build folder is a drawn window
// rather than an empty or failed grab, that every character on it has its glyph (the Chinese
// ones drawn, not boxes), that the Chinese system's message boxes differ from the English ones
// (Qt's own button texts are translated there), and that no English word a translation could
// replace stays on the Chinese system's windows.
#include "sanitizerenvironment.h"
#include "windowpicture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QtTest>

class TestRenderWindows : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void picture_data();
    void picture();

private:
    QDir output{QStringLiteral(TOLVAR_BUILD_DIR "/windows")};
    QDir chineseOutput{QStringLiteral(TOLVAR_BUILD_DIR "/windows/zh_CN")};
};

namespace {

// How many different colours the picture holds: a window with text and widgets has many, a
// blank or single-colour grab has a handful.
int colourCount(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return colours.size();
}

} // namespace

namespace {

// Draws every window into `folder` as on a system whose language is `language`.
void render(const QString &folder, const QString &language)
{
    QProcess renderer;
    renderer.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), language);
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    const QStringList rendererArgs{folder, QStringLiteral(TOLVAR_TEST_DATA "/ic_launcher.png")};
#ifdef Q_OS_WIN
    // Windows' own platform, drawing with the system's fonts: the windows show on the desktop
    // the test runs on (Wine's virtual desktop under Wine).
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    renderer.setProcessEnvironment(env);
    renderer.start(QStringLiteral(TOLVAR_WINDOW_RENDERER), rendererArgs);
#else
    const QString xvfbRun = QStandardPaths::findExecutable(QStringLiteral("xvfb-run"));
    if (!xvfbRun.isEmpty()) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // No session bus to start by forking (see VirtualDisplay::environment).
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
        allowXkbNames(env);
        renderer.setProcessEnvironment(env);
        renderer.start(xvfbRun, QStringList{QStringLiteral("-a"), QStringLiteral("-s"),
                                            QStringLiteral("-screen 0 1280x800x24"),
                                            QStringLiteral(TOLVAR_WINDOW_RENDERER)} +
                                    rendererArgs);
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        renderer.setProcessEnvironment(env);
        renderer.start(QStringLiteral(TOLVAR_WINDOW_RENDERER), rendererArgs);
    }
#endif
    QVERIFY2(renderer.waitForFinished(240000), "the renderer did not end");
    QCOMPARE(renderer.exitStatus(), QProcess::NormalExit);
    QCOMPARE(renderer.exitCode(), 0);
}

} // namespace

void TestRenderWindows::initTestCase()
{
    output.removeRecursively();
    render(output.path(), QStringLiteral("C.UTF-8"));
    if (QTest::currentTestFailed())
        return;
    render(chineseOutput.path(), QStringLiteral("zh_CN.UTF-8"));
}

void TestRenderWindows::picture_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QSize>("minimumSize");
    QTest::addColumn<QSize>("exactSize");
    // Whether Qt's standard buttons appear, which read differently on the Chinese system.
    QTest::addColumn<bool>("standardButtons");
    // English words the window shows on a Chinese system that come from data, not from the
    // loader's texts: the vendor's web address, the changelog the service sent.
    QTest::addColumn<QStringList>("dataWords");

    QTest::newRow("launcher window") << "launcher-window.png" << QSize(500, 250) << QSize(500, 250)
                                     << false << QStringList{"www", "tolvar", "example"};
    QTest::newRow("start-failure question")
        << "start-failure-question.png" << QSize(200, 80) << QSize() << true << QStringList();
    QTest::newRow("update prompt") << "update-prompt.png" << QSize(250, 120) << QSize() << true
                                   << QStringList{"Smaller", "package", "fonts", "load", "faster"};
    QTest::newRow("no-update notice")
        << "no-update-notice.png" << QSize(250, 80) << QSize() << true << QStringList();
    QTest::newRow("download window")
        << "download-window.png" << QSize(300, 80) << QSize() << false << QStringList();
    QTest::newRow("credentials dialog")
        << "credentials-dialog.png" << QSize(200, 100) << QSize() << false << QStringList();
}

void TestRenderWindows::picture()
{
    QFETCH(QString, fileName);
    QFETCH(QSize, minimumSize);
    QFETCH(QSize, exactSize);
    QFETCH(bool, standardButtons);
    QFETCH(QStringList, dataWords);

    QList<QImage> images;
    for (const QDir &folder : {output, chineseOutput}) {
        const QString path = folder.filePath(fileName);
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        // A PNG of a window with anti-aliased text is several kilobytes; an empty grab is far
        // less.
        QVERIFY2(QFileInfo(path).size() > 3000,
                 qPrintable(QString::number(QFileInfo(path).size())));
        const QImage image(path);
        QVERIFY(!image.isNull());
        if (exactSize.isValid())
            QCOMPARE(image.size(), exactSize);
        QVERIFY2(image.width() >= minimumSize.width() && image.height() >= minimumSize.height(),
                 qPrintable(QStringLiteral("%1×%2").arg(image.width()).arg(image.height())));
        QVERIFY2(image.width() <= 1280 && image.height() <= 800, "larger than the screen");
        QVERIFY2(colourCount(image) > 16, qPrintable(QString::number(colourCount(image))));
        if (fileName == QLatin1String("launcher-window.png")) {
            // The vendor's address from the build settings, whole.
            const QString addressProblem = webAddressProblem(image);
            QVERIFY2(addressProblem.isEmpty(), qPrintable(path + ": " + addressProblem));
        }
        // Every character drawn with a glyph, the Chinese ones too: without a font that has
        // them, Chinese texts come out as rows of empty boxes that a colour count cannot tell
        // from text.
        QFile missingGlyphs(QString(path).replace(".png", ".missing-glyphs.txt"));
        QVERIFY2(missingGlyphs.open(QIODevice::ReadOnly), qPrintable(missingGlyphs.fileName()));
        const QByteArray withoutGlyphs = missingGlyphs.readAll();
        QVERIFY2(withoutGlyphs.isEmpty(), withoutGlyphs.constData());
        images << image;
    }
    if (standardButtons)
        QVERIFY2(images.at(0) != images.at(1), "the standard buttons were not translated");

    // The texts the Chinese system's window shows, as the renderer listed them beside it.
    QFile listed(chineseOutput.filePath(QString(fileName).replace(".png", ".txt")));
    QVERIFY2(listed.open(QIODevice::ReadOnly), qPrintable(listed.fileName()));
    const QString texts = QString::fromUtf8(listed.readAll());
    QVERIFY(!texts.trimmed().isEmpty());
    // Chinese, so the glyphs checked above were Chinese ones.
    QVERIFY2(texts.contains(QRegularExpression(QStringLiteral("\\p{Han}"))), qPrintable(texts));
    // What stays English whatever the language: the product's name and the fixed title's
    // "Loader", and the units of sizes.
    const QStringList kept = QStringList{"tolvar", "Loader", "KB", "MB"} + dataWords;
    QStringList english;
    QRegularExpressionMatchIterator words =
        QRegularExpression(QStringLiteral("[A-Za-z]{2,}")).globalMatch(texts);
    while (words.hasNext()) {
        const QString word = words.next().captured();
        if (!kept.contains(word))
            english << word;
    }
    QVERIFY2(english.isEmpty(), qPrintable(english.join(' ') + QStringLiteral("\n") + texts));
}

QTEST_GUILESS_MAIN(TestRenderWindows)
#include "tst_render_windows.moc"
