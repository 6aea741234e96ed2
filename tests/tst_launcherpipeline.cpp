// The loader's paths that wait for a person, driven inside this process through the real
// message boxes. Each test function runs in a process of its own (see CMakeLists): the
// update checker registry lives for the whole process, as it does in the loader.
#include "boxanswerer.h"
#include "loaderfixture.h"
#include "mainwindow.h"
#include "moduleservice.h"

#include <QDateTime>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

namespace {


void makeInstalledModules(const LoaderPaths &paths, const QString &ledger)
{
    for (const QString key : {"winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"})
        QVERIFY(writeWholeFile(paths.userModulePath + '/' + key + "/data.txt", "installed"));
    QVERIFY(writeWholeFile(paths.userModulePath + "/winx64/bin/tolvar", recordingLauncherScript()));
    QVERIFY(QFile::setPermissions(paths.userModulePath + "/winx64/bin/tolvar",
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(writeWholeFile(paths.ledgerPath(), ledger.toUtf8()));
}

const QString installedLedger = "loader,1.0.7\nwinx64,1.0\njetrt,1.0\ncore,1.0\nfonts,1.0\n"
                                "sound,1.0\ncopys,1.0\nui,1.0\nsvg,1.0\n";

void publishInstalledVersions(ModuleService &service)
{
    service.publishVersionOnly("loader", "1.0.7");
    for (const QString key : {"winx64", "jetrt", "core", "fonts", "sound", "copys", "ui", "svg"})
        service.publishVersionOnly(key, "1.0");
}

} // namespace

class TestLauncherPipeline : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void updatePromptForExistingModule_data();
    void updatePromptForExistingModule();
    void startFailureQuestion_data();
    void startFailureQuestion();

private:
    QTemporaryDir home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestLauncherPipeline::initTestCase()
{
    QVERIFY(home.isValid());
    // Every folder the loader uses hangs off the home folder.
    qputenv("HOME", home.path().toUtf8());
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("TOLVAR_ARGS_FILE", (home.path() + "/launched-arguments").toUtf8());
    paths = std::make_unique<LoaderPaths>(home.path());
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
    makeInstalledModules(*paths, installedLedger);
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
    publishInstalledVersions(service);
    service.publish("core", "2.0", {{"core/core.txt", "new core"}});

    BoxAnswerer answerer(
        [](QMessageBox *box) { return box->windowTitle() == QString("拓瓦(tolvar)"); }, answer);
    const QDateTime started = QDateTime::currentDateTime().addSecs(-2);
    MainWindow window;
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(paths->argumentsFile()), 60000);

    QVERIFY(answerer.answered);
    QCOMPARE(answerer.seen.text, QString("<h3>  核心库  的 2.0  版已经发布，敬请更新!</h3>"));
    QCOMPARE(answerer.seen.informativeText, QString("您确定更新到最新版本么?<br/><br/>"));
    QCOMPARE(answerer.seen.buttons, QMessageBox::Yes | QMessageBox::No);

    QString ledger = installedLedger;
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
    makeInstalledModules(*paths, installedLedger);
    QVERIFY(writeWholeFile(paths->markerPath(), "third"));

    ModuleService service;
    QVERIFY(service.listen());
    // The window in this process asks the service through the address the loaders get.
    qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    publishInstalledVersions(service);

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
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(paths->argumentsFile()), 60000);
    QCOMPARE(readWholeFile(paths->markerPath()), markerAfterRun);
    // Neither answer deletes a module.
    QVERIFY(QFileInfo::exists(paths->userModulePath + "/jetrt/data.txt"));
    QVERIFY(QFileInfo::exists(paths->userModulePath + "/winx64/data.txt"));
    QCOMPARE(service.packageRequests("jetrt") + service.packageRequests("winx64"), 0);
}

QTEST_MAIN(TestLauncherPipeline)
#include "tst_launcherpipeline.moc"
