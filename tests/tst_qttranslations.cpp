// Qt's own texts in the user's language: the loader's entry function installs Qt's
// translations for the system's UI language, so the standard buttons of a real message box
// read in Chinese on a Chinese system, while the loader's own texts stay exactly as written.
// Runs with LANG=zh_CN.UTF-8 (see CMakeLists).
#include "boxanswerer.h"
#include "downloadtexts.h"
#include "qttranslations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <QtTest>

class TestQtTranslations : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void standardButtons_data();
    void standardButtons();
    void ownTextsStayAsWritten();

private:
    QString besideProgram() const;
    QString shippedFolder() const;
};

QString TestQtTranslations::besideProgram() const
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/translations");
}

// Where this platform's build has Qt's translations: Qt's installation on Linux; beside the
// program on Windows, as the loader's zip carries them (Qt's installation there is the build
// machine's, which a user does not have).
QString TestQtTranslations::shippedFolder() const
{
#ifdef Q_OS_WIN
    return besideProgram();
#else
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
#endif
}

void TestQtTranslations::initTestCase()
{
    QCOMPARE(QLocale::system().name(), QStringLiteral("zh_CN"));
#ifdef Q_OS_WIN
    QVERIFY2(QFile::exists(shippedFolder() + QStringLiteral("/qtbase_zh_CN.qm")),
             "Qt's Chinese translations are missing beside the test program (the build copies "
             "them there)");
#else
    QVERIFY2(QFile::exists(shippedFolder() + QStringLiteral("/qtbase_zh_CN.qm")),
             "Qt's Chinese translations are missing (Debian: qt6-translations-l10n)");
    QVERIFY(!QFileInfo::exists(besideProgram()));
#endif
}

void TestQtTranslations::cleanup()
{
    // A deleted translator takes itself out of the application.
    qDeleteAll(qApp->findChildren<QTranslator *>());
#ifndef Q_OS_WIN
    QDir(besideProgram()).removeRecursively();
#endif
}

void TestQtTranslations::standardButtons_data()
{
    // The test copies a file beside the program for the row.
    QTest::addColumn<bool>("copiedBesideProgram");
    QTest::addColumn<QStringList>("texts"); // Yes, No, OK, Cancel, Close

#ifdef Q_OS_WIN
    // The files beside the program are the ones the build put there, and nothing comes after
    // them: Qt's installation folder is the build machine's.
    QTest::newRow("beside the program, as the zip carries them")
        << false << QStringList{"是(&Y)", "否(&N)", "确定", "取消", "关闭"};
#else
    QTest::newRow("from Qt's installation")
        << false << QStringList{"是(&Y)", "否(&N)", "确定", "取消", "关闭"};
    // As Qt's deployment lays them out on Windows. The traditional-script file under the
    // simplified name shows which of the two places was read.
    QTest::newRow("beside the program first")
        << true << QStringList{"是(&Y)", "否(&N)", "確定", "取消", "關閉"};
#endif
}

void TestQtTranslations::standardButtons()
{
    QFETCH(bool, copiedBesideProgram);
    QFETCH(QStringList, texts);

    if (copiedBesideProgram) {
        QVERIFY(QDir().mkpath(besideProgram()));
        QVERIFY(QFile::copy(shippedFolder() + QStringLiteral("/qtbase_zh_TW.qm"),
                            besideProgram() + QStringLiteral("/qtbase_zh_CN.qm")));
    }
    const QString installed = installQtTranslations(*qApp);
    QCOMPARE(QFileInfo(installed).absolutePath(),
             QFileInfo(copiedBesideProgram ? besideProgram() : shippedFolder()).absoluteFilePath());

    // A real modal message box, looked at and answered from a timer as a person would.
    const QList<QMessageBox::StandardButton> buttons{QMessageBox::Yes, QMessageBox::No,
                                                     QMessageBox::Ok, QMessageBox::Cancel,
                                                     QMessageBox::Close};
    QStringList seen;
    BoxAnswerer answerer({[&](QDialog *dialog) {
                             auto *box = static_cast<QMessageBox *>(dialog);
                             for (QMessageBox::StandardButton button : buttons)
                                 seen << (box->button(button) ? box->button(button)->text()
                                                              : QString());
                             box->button(QMessageBox::No)->click();
                         }},
                         BoxAnswerer::AfterSteps::Stop, BoxAnswerer::isMessageBox);
    QMessageBox box(QMessageBox::Question, QStringLiteral("确认"), QStringLiteral("继续吗?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Ok | QMessageBox::Cancel |
                        QMessageBox::Close);
    QCOMPARE(box.exec(), int(QMessageBox::No));
    QCOMPARE(seen, texts);
}

// Qt's files translate only Qt's own classes: the download window's texts, which pass through
// the translation lookup under the context "Downloader", come out as written.
void TestQtTranslations::ownTextsStayAsWritten()
{
    QVERIFY(!installQtTranslations(*qApp).isEmpty());
    QCOMPARE(DownloadTexts::sizesStatusText(1536000, 3145728),
             QStringLiteral("正在下载更新 (1 MB of 3 MB)"));
    QCOMPARE(DownloadTexts::sizesStatusText(100, 1000),
             QStringLiteral("正在下载更新 (100 bytes of 1000 bytes)"));
    QCOMPARE(DownloadTexts::sizesStatusText(2048, 1048575),
             QStringLiteral("正在下载更新 (2 KB of 1023 KB)"));
    QCOMPARE(DownloadTexts::unknownTimeRemainingText(), QStringLiteral("剩余时间: 未知"));
}

QTEST_MAIN(TestQtTranslations)
#include "tst_qttranslations.moc"
