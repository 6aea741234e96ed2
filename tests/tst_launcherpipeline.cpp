// The loader's paths that wait for a person, driven inside this process through the real
// message boxes. Each test function runs in a process of its own (see CMakeLists): the
// update checker registry lives for the whole process, as it does in the loader.
#include "boxanswerer.h"
#include "loaderfixture.h"
#include "mainwindow.h"
#include "messagecapture.h"
#include "moduleservice.h"
#include "patience.h"

#include <QDateTime>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>

class TestLauncherPipeline : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void updatePromptForExistingModule_data();
    void updatePromptForExistingModule();
    void startFailureQuestion_data();
    void startFailureQuestion();
    void answersInAnyOrder_data();
    void answersInAnyOrder();
    void firstStartWithoutServiceSaysWhy();

private:
    QTemporaryDir home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestLauncherPipeline::initTestCase()
{
    QVERIFY(home.isValid());
    paths = takeHomeInThisProcess(home.path());
}

void TestLauncherPipeline::updatePromptForExistingModule_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::newRow("yes") << QMessageBox::Yes;
    QTest::newRow("no") << QMessageBox::No;
}

void TestLauncherPipeline::updatePromptForExistingModule()
{
    QFETCH(QMessageBox::StandardButton, answer);
    QVERIFY(installModules(*paths, MODULE_FOLDERS, ModuleService::installedLedger()));
    const QString runtimeFile = paths->userModulePath + "/jetrt/data.txt";
    const QDateTime old(QDate(2001, 2, 3), QTime(4, 5, 6));
    {
        QFile file(runtimeFile);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    }

    ModuleService service;
    QVERIFY(service.listen());
    // The window in this process asks the service through the address the loaders get.
    qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    service.publishInstalledVersions();
    service.publish("core", "2.0", {{"core/core.txt", "new core"}});

    BoxAnswerer answerer(
        [](QMessageBox *box) { return box->windowTitle() == QString("拓瓦(tolvar)"); }, answer);
    const QDateTime started = QDateTime::currentDateTime().addSecs(-2);
    MainWindow window;
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(paths->argumentsFile()), PATIENCE_MS);

    QVERIFY(answerer.answered);
    QCOMPARE(answerer.seen.text, QString("<h3>  核心库  的 2.0  版已经发布，敬请更新!</h3>"));
    QCOMPARE(answerer.seen.informativeText, QString("您确定更新到最新版本么?<br/><br/>"));
    QCOMPARE(answerer.seen.buttons, QMessageBox::Yes | QMessageBox::No);

    QString ledger = ModuleService::installedLedger();
    if (answer == QMessageBox::Yes) {
        QCOMPARE(service.packageRequests("core"), 1);
        QCOMPARE(readWholeFile(paths->userModulePath + "/core/core.txt"), QString("new core"));
        // Installing the core library refreshes the runtime's files, not its own folder's.
        QVERIFY(QFileInfo(runtimeFile).lastModified() >= started);
        ledger.replace("core,1.0", "core,2.0");
    } else {
        QCOMPARE(service.packageRequests("core"), 0);
        QCOMPARE(QFileInfo(runtimeFile).lastModified(), old);
    }
    QCOMPARE(readWholeFile(paths->ledgerPath()), ledger);
}

void TestLauncherPipeline::startFailureQuestion_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<QString>("markerAfterRun");
    // Yes removes the marker; the launch at the end of the run arms it afresh.
    QTest::newRow("yes") << QMessageBox::Yes << "first";
    QTest::newRow("no") << QMessageBox::No << "third";
}

void TestLauncherPipeline::startFailureQuestion()
{
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(QString, markerAfterRun);
    QVERIFY(installModules(*paths, MODULE_FOLDERS, ModuleService::installedLedger()));
    QVERIFY(writeWholeFile(paths->markerPath(), "third"));

    ModuleService service;
    QVERIFY(service.listen());
    // The window in this process asks the service through the address the loaders get.
    qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    service.publishInstalledVersions();

    BoxAnswerer answerer([](QMessageBox *box) { return box->windowTitle() == QString("确认"); },
                         answer);
    MainWindow window;
    // The question is asked inside the constructor, before any module is checked.
    QVERIFY(answerer.answered);
    QCOMPARE(answerer.seen.text,
             QString("软件已经多次启动失败！<br>有可能是软件与操作系统存在兼容问题."
                     "<br>确定重试么？"));
    QCOMPARE(answerer.seen.buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(QFileInfo::exists(paths->markerPath()), answer == QMessageBox::No);

    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(paths->argumentsFile()), PATIENCE_MS);
    QCOMPARE(readWholeFile(paths->markerPath()), markerAfterRun);
    // Neither answer deletes a module.
    QVERIFY(QFileInfo::exists(paths->userModulePath + "/jetrt/data.txt"));
    QVERIFY(QFileInfo::exists(paths->userModulePath + "/winx64/data.txt"));
    QCOMPARE(service.packageRequests("jetrt") + service.packageRequests("winx64"), 0);
}

void TestLauncherPipeline::answersInAnyOrder_data()
{
    QTest::addColumn<QStringList>("answerOrder");
    const QStringList modules{"loader", "winx64", "jetrt", "core", "fonts",
                              "sound",  "copys",  "ui",    "svg"};
    QStringList reverse = modules;
    std::reverse(reverse.begin(), reverse.end());
    QTest::newRow("module order") << modules;
    // The last module first, each held until the ones after it have been answered.
    QTest::newRow("reverse order") << reverse;
}

// All checks are asked at once; whatever order the service answers them in, the user is
// asked the same questions in module order, and the same modules are fetched and recorded.
void TestLauncherPipeline::answersInAnyOrder()
{
    QFETCH(QStringList, answerOrder);
    QVERIFY(installModules(*paths, MODULE_FOLDERS, ModuleService::installedLedger()));
    QVERIFY(QDir(paths->userModulePath + "/sound").removeRecursively());

    ModuleService service;
    QVERIFY(service.listen());
    qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    service.publishInstalledVersions();
    service.publish("core", "2.0", {{"core/core.txt", "new core"}});
    service.publish("sound", "1.0", {{"sound/data.txt", "fetched again"}});
    service.publish("ui", "1.1", {{"ui/ui.txt", "new ui"}});
    service.answerChecksInOrder(answerOrder);

    // The lines the loader writes while it lives in this process.
    auto logged = std::make_unique<MessageCapture>();
    BoxAnswerer answerer(
        [](QMessageBox *box) { return box->windowTitle() == QString("拓瓦(tolvar)"); },
        QMessageBox::Yes);
    {
        MainWindow window;
        window.show();
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(paths->argumentsFile()), PATIENCE_MS);
    }
    const QStringList lines = logged->lines();
    logged.reset();

    QStringList headings;
    for (const SeenBox &box : std::as_const(answerer.seenAll))
        headings.append(box.text);
    QCOMPARE(headings, (QStringList{"<h3>  核心库  的 2.0  版已经发布，敬请更新!</h3>",
                                    "<h3>  界面库  的 1.1  版已经发布，敬请更新!</h3>"}));
    QStringList turns;
    for (const QString &line : std::as_const(lines)) {
        if (line.startsWith("处理 "))
            turns.append(line.section("lib=", 1).chopped(1));
    }
    QCOMPARE(turns, (QStringList{"loader", "winx64", "jetrt", "core", "fonts", "sound", "copys",
                                 "ui", "svg"}));
    for (const QString key : {"core", "sound", "ui"})
        QVERIFY2(service.packageRequests(key) == 1, qPrintable(key));
    QCOMPARE(readWholeFile(paths->userModulePath + "/sound/data.txt"), QString("fetched again"));
    QCOMPARE(readWholeFile(paths->userModulePath + "/ui/ui.txt"), QString("new ui"));
    QString ledger = ModuleService::installedLedger();
    ledger.replace("core,1.0", "core,2.0").replace("ui,1.0", "ui,1.1");
    QCOMPARE(readWholeFile(paths->ledgerPath()), ledger);
}

// Nothing installed and no service: no download is attempted for the modules that name no
// address, and the application that cannot start is not left to fail in silence.
void TestLauncherPipeline::firstStartWithoutServiceSaysWhy()
{
    const QString service = closedServiceUrl();
    qputenv(LOADER_SERVICE_VARIABLE, service.toUtf8());

    // The lines the loader writes while it lives in this process.
    auto logged = std::make_unique<MessageCapture>();
    BoxAnswerer answerer(
        [](QMessageBox *box) { return box->windowTitle() == QString("拓瓦(tolvar)"); },
        QMessageBox::Ok);
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, this, [] { QCoreApplication::exit(-1); });
    int exitCode = 0;
    bool downloadWindow = false;
    {
        MainWindow window;
        window.show();
        guard.start(PATIENCE_MS);
        exitCode = QCoreApplication::exec();
        // A download window is made for the first download a checker hands over.
        for (const QWidget *widget : QApplication::topLevelWidgets())
            downloadWindow = downloadWindow || widget->inherits("Downloader");
    }
    const QStringList lines = logged->lines();
    logged.reset();

    QCOMPARE(exitCode, 1);
    QVERIFY(!downloadWindow);
    QVERIFY(answerer.answered);
    QCOMPARE(answerer.seenAll.size(), 1);
    const QString expected = "软件无法启动！<br>缺少模块: 基础库, 运行库, 字体库, 音色库, 配置库, "
                             "界面库, 图片库<br>无法连接更新服务器，请检查网络连接后重试.";
    QCOMPARE(answerer.seen.text, expected);
    QCOMPARE(answerer.seen.buttons, QMessageBox::Ok);

    // Each check's failure once, no download, and the same reason in the log.
    QVERIFY2(!lines.join('\n').contains("Protocol"), qPrintable(lines.join('\n')));
    QVERIFY2(lines.filter("下载").isEmpty(), qPrintable(lines.join('\n')));
    for (const QString key :
         {"loader", "winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"}) {
        const QString address = service + "/softver/index.php?lib=" + key + '"';
        QVERIFY2(lines.filter(address).filter(QRegularExpression("^检查失败 ")).size() == 1,
                 qPrintable(key + '\n' + lines.join('\n')));
    }
    const QStringList failure = lines.filter(QRegularExpression("^程序无法启动 "));
    QCOMPARE(failure.size(), 1);
    QVERIFY2(failure.first().endsWith(
                 "原因: \"缺少模块: 基础库, 运行库, 字体库, 音色库, 配置库, 界面库, "
                 "图片库 无法连接更新服务器，请检查网络连接后重试.\""),
             qPrintable(failure.first()));
    QVERIFY(!QFileInfo::exists(paths->argumentsFile()));
    // The missing modules are fetched at the next start; nothing there is to be dropped.
    QVERIFY(!QFileInfo::exists(paths->markerPath()));
}

QTEST_MAIN(TestLauncherPipeline)
#include "tst_launcherpipeline.moc"
