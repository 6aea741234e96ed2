// The start-up sequence and the module pipeline without the launcher window: the real checker
// registry against a loopback service, real packages and real folders. The prompts the sequence
// itself makes are answered here, without a message box. The checker's own download window is
// the only widget a run may make, so the application object is a QApplication; no launcher
// window exists. Each row runs in a process of its own (see CMakeLists): the registry lives for
// the whole process, as it does in the loader.
#include "loaderfixture.h"
#include "modulepipeline.h"
#include "moduleservice.h"
#include "patience.h"
#include "pipelineprompts.h"
#include "updaterregistry.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>

namespace {

const QStringList MODULE_ORDER{"loader", "winx64", "jetrt", "core", "fonts",
                               "sound",  "copys",  "ui",    "svg"};

// Answers the start-failure question as the row says and reads the launch failure at once.
class AnsweringPrompts : public PipelinePrompts
{
public:
    bool retry = false;
    QStringList asked;
    QStringList told;

    bool askRetryAfterFailedStarts(const QString &title, const QString &question) override
    {
        asked.append(title + '\n' + question);
        return retry;
    }
    void tellLaunchFailed(const QString &title, const QString &message,
                          std::function<void()> answered) override
    {
        told.append(title + '\n' + message);
        // Read later, from the event loop, as a person would.
        QTimer::singleShot(0, [answered = std::move(answered)] { answered(); });
    }
};

// Runs the event loop until the pipeline ends the run; its exit code, or -1 when it hangs.
int runUntilTheEnd()
{
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
    guard.start(PATIENCE_MS);
    return QCoreApplication::exec();
}

bool launcherWindowExists()
{
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    return std::any_of(windows.cbegin(), windows.cend(),
                       [](const QWidget *widget) { return widget->inherits("MainWindow"); });
}

} // namespace

using Arrange = std::function<void(const LoaderPaths &, ModuleService &)>;
Q_DECLARE_METATYPE(Arrange)

class TestModulePipeline : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyModuleOnceInOrder_data();
    void everyModuleOnceInOrder();
    void startFailureMarker_data();
    void startFailureMarker();
    void launchFailureSaysWhy_data();
    void launchFailureSaysWhy();

private:
    QTemporaryDir home;
    std::unique_ptr<LoaderPaths> paths;
};

void TestModulePipeline::initTestCase()
{
    QVERIFY(home.isValid());
    paths = takeHomeInThisProcess(home.path());
}

void TestModulePipeline::everyModuleOnceInOrder_data()
{
    QTest::addColumn<Arrange>("arrange");
    // The module name each check was given: the display name, or the force marker.
    QTest::addColumn<QStringList>("moduleNames");
    QTest::addColumn<QString>("ledger");

    QTest::newRow("first start") << Arrange([](const LoaderPaths &, ModuleService &service) {
        service.publishStandardModules(recordingLauncherEntry());
    }) << QStringList{"安装器", "force", "force", "核心库", "force",
                      "force",  "force", "force", "force"}
                                 << ModuleService::standardLedgerAfterFirstStart();
    // The core library is only ever offered, and nothing newer is on offer.
    QTest::newRow("core folder missing") << Arrange([](const LoaderPaths &paths,
                                                       ModuleService &service) {
        QVERIFY(installModules(paths,
                               QStringList(MODULE_FOLDERS).filter(QRegularExpression("^(?!core$)")),
                               ModuleService::installedLedger()));
        service.publishInstalledVersions();
    }) << QStringList{"安装器", "基础库", "运行库", "核心库", "字体库",
                      "音色库", "配置库", "界面库", "图片库"}
                                         << ModuleService::installedLedger();
    QTest::newRow("sound folder missing")
        << Arrange([](const LoaderPaths &paths, ModuleService &service) {
               QVERIFY(installModules(
                   paths, QStringList(MODULE_FOLDERS).filter(QRegularExpression("^(?!sound$)")),
                   ModuleService::installedLedger()));
               service.publishInstalledVersions();
               service.publish("sound", "1.0", {{"sound/data.txt", "fetched again"}});
           })
        << QStringList{"安装器", "基础库", "运行库", "核心库", "字体库",
                       "force",  "配置库", "界面库", "图片库"}
        << ModuleService::installedLedger();
}

// Each module is handed to its checker once, in table order, with the name that decides
// whether it is forced; each report moves the run on by one, and the last one starts the
// application once.
void TestModulePipeline::everyModuleOnceInOrder()
{
    QFETCH(Arrange, arrange);
    QFETCH(QStringList, moduleNames);
    QFETCH(QString, ledger);

    ModuleService service;
    QVERIFY(service.listen());
    qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    arrange(*paths, service);
    if (QTest::currentTestFailed())
        return;

    AnsweringPrompts prompts;
    ModulePipeline pipeline(&prompts);
    QStringList statuses;
    connect(&pipeline, &ModulePipeline::statusChanged, this,
            [&statuses](const QString &text) { statuses.append(text); });
    QStringList handedOver;
    connect(UpdaterRegistry::getInstance(), &UpdaterRegistry::downloadFinished, this,
            [&](const QString &url) { handedOver.append(url.section("lib=", 1)); });
    pipeline.start();
    QCOMPARE(pipeline.currentTask.id, QString("loader"));
    QCOMPARE(runUntilTheEnd(), 0);

    QCOMPARE(handedOver, MODULE_ORDER);
    QCOMPARE(pipeline.currentIndex, MODULE_ORDER.size());
    QStringList names;
    for (const UpdateTask &task : std::as_const(pipeline.tasks))
        names.append(UpdaterRegistry::getInstance()->getModuleName(task.url));
    QCOMPARE(names, moduleNames);
    QCOMPARE(statuses, (QStringList{"检查库文件...", "检查更新中...", "开始启动程序..."}));
    QCOMPARE(readWholeFile(paths->ledgerPath()), ledger);
    QCOMPARE(waitForLaunchedArguments(paths->argumentsFile()).size(), 7);
    for (const QString &key : MODULE_FOLDERS)
        QVERIFY2(QFileInfo::exists(paths->userModulePath + '/' + key) || key == "core",
                 qPrintable(key));
    QVERIFY(prompts.asked.isEmpty());
    QVERIFY(prompts.told.isEmpty());
    QVERIFY(!launcherWindowExists());
}

void TestModulePipeline::startFailureMarker_data()
{
    QTest::addColumn<QByteArray>("marker");
    QTest::addColumn<bool>("retry");
    QTest::addColumn<QString>("markerAfterStart"); // empty: no marker
    QTest::addColumn<QStringList>("foldersGone");
    QTest::addColumn<bool>("asked");

    QTest::newRow("first") << QByteArray("first") << false << "second" << QStringList{"jetrt"}
                           << false;
    QTest::newRow("second") << QByteArray("second") << false << "third" << QStringList{"winx64"}
                            << false;
    QTest::newRow("third, retried")
        << QByteArray("third") << true << QString() << QStringList() << true;
    QTest::newRow("third, left") << QByteArray("third") << false << "third" << QStringList()
                                 << true;
    // Compared whole and case-sensitively.
    QTest::newRow("first with a line break") << QByteArray("first\n") << false << "first\n"
                                             << QStringList() << false;
    QTest::newRow("capital initial")
        << QByteArray("First") << false << "First" << QStringList() << false;
}

// What the start does about a marker left by earlier starts, before the first check.
void TestModulePipeline::startFailureMarker()
{
    QFETCH(QByteArray, marker);
    QFETCH(bool, retry);
    QFETCH(QString, markerAfterStart);
    QFETCH(QStringList, foldersGone);
    QFETCH(bool, asked);

    QVERIFY(installModules(*paths, MODULE_FOLDERS, ModuleService::installedLedger()));
    QVERIFY(writeWholeFile(paths->markerPath(), marker));
    qputenv(LOADER_SERVICE_VARIABLE, closedServiceUrl().toUtf8());

    AnsweringPrompts prompts;
    prompts.retry = retry;
    ModulePipeline pipeline(&prompts);
    pipeline.start();

    QCOMPARE(prompts.asked,
             asked
                 ? QStringList{"确认\n软件已经多次启动失败！<br>有可能是软件与操作系统存在兼容问题."
                               "<br>确定重试么？"}
                 : QStringList());
    if (markerAfterStart.isEmpty())
        QVERIFY(!QFileInfo::exists(paths->markerPath()));
    else
        QCOMPARE(readWholeFile(paths->markerPath()), markerAfterStart);
    for (const QString &key : MODULE_FOLDERS) {
        QVERIFY2(QFileInfo::exists(paths->userModulePath + '/' + key + "/data.txt") ==
                     !foldersGone.contains(key),
                 qPrintable(key));
    }
    // The first check is on its way whatever the marker said.
    QCOMPARE(pipeline.currentIndex, 0);
    QCOMPARE(pipeline.currentTask.id, QString("loader"));
}

void TestModulePipeline::launchFailureSaysWhy_data()
{
    QTest::addColumn<bool>("serviceUp");
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QString>("told"); // what the user reads after the title, as a pattern
    QTest::addColumn<bool>("markerArmed");

    QTest::newRow("launcher missing")
        << true << Arrange([](const LoaderPaths &paths, ModuleService &service) {
               QVERIFY(
                   installModules(paths, MODULE_FOLDERS, ModuleService::installedLedger(), false));
               service.publishInstalledVersions();
           })
        << "软件无法启动！<br>启动程序无法运行: \\S.*" << true;
    // Fetched at the next start: a marker would only drop modules at the next starts.
    QTest::newRow("service unreachable")
        << false << Arrange([](const LoaderPaths &, ModuleService &) {})
        << "软件无法启动！<br>缺少模块: 基础库, 运行库, 字体库, 音色库, 配置库, 界面库, "
           "图片库<br>无法连接更新服务器，请检查网络连接后重试\\."
        << false;
    QTest::newRow("module not delivered")
        << true << Arrange([](const LoaderPaths &paths, ModuleService &service) {
               QVERIFY(installModules(
                   paths, QStringList(MODULE_FOLDERS).filter(QRegularExpression("^(?!fonts$)")),
                   ModuleService::installedLedger(), false));
               service.publishInstalledVersions();
               // Named, but not there when the forced download asks for it.
               service.publish("fonts", "1.0", {{"fonts/data.txt", "never served"}});
               service.http().route("/packages/fonts-1.0.zip",
                                    [](const TestHttpServer::Request &, QTcpSocket *socket) {
                                        TestHttpServer::respond(socket, 404, "not here\n");
                                    });
           })
        << "软件无法启动！<br>缺少模块: 字体库<br>模块未能下载或安装，请稍后重试\\." << false;
}

// An application that cannot be started is told to the user with its reasons, and the run ends
// with exit code 1 once the message has been read.
void TestModulePipeline::launchFailureSaysWhy()
{
    QFETCH(bool, serviceUp);
    QFETCH(Arrange, arrange);
    QFETCH(QString, told);
    QFETCH(bool, markerArmed);

    ModuleService service;
    if (serviceUp) {
        QVERIFY(service.listen());
        qputenv(LOADER_SERVICE_VARIABLE, service.baseUrl().toUtf8());
    } else {
        qputenv(LOADER_SERVICE_VARIABLE, closedServiceUrl().toUtf8());
    }
    arrange(*paths, service);
    if (QTest::currentTestFailed())
        return;

    AnsweringPrompts prompts;
    ModulePipeline pipeline(&prompts);
    pipeline.start();
    QCOMPARE(runUntilTheEnd(), 1);

    QCOMPARE(prompts.told.size(), 1);
    QCOMPARE(prompts.told.first().section('\n', 0, 0), QString("拓瓦(tolvar)"));
    const QString message = prompts.told.first().section('\n', 1);
    QVERIFY2(
        QRegularExpression(QRegularExpression::anchoredPattern(told)).match(message).hasMatch(),
        qPrintable(message));
    QCOMPARE(QFileInfo::exists(paths->markerPath()), markerArmed);
    QVERIFY(!QFileInfo::exists(paths->argumentsFile()));
    QVERIFY(!launcherWindowExists());
}

QTEST_MAIN(TestModulePipeline)
#include "tst_modulepipeline.moc"
