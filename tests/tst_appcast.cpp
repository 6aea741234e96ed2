// The update service's answer decides what the user is offered. A value read from the wrong
// place, or a broken answer read as "nothing new", would offer the wrong package or none.
#include "Appcast.h"

#include <QFile>
#include <QtTest>

class TestAppcast : public QObject
{
    Q_OBJECT
private slots:
    void read_data();
    void read();
};

static QByteArray fixture(const QString &name)
{
    QFile file(QStringLiteral(TOLVAR_TEST_DATA "/appcast/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(file.fileName()));
    return file.readAll();
}

void TestAppcast::read_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("platformKey");
    QTest::addColumn<bool>("parsed");
    QTest::addColumn<QString>("openUrl");
    QTest::addColumn<QString>("changelog");
    QTest::addColumn<QString>("downloadUrl");
    QTest::addColumn<QString>("latestVersion");

    const QString none;
    QTest::newRow("valid") << fixture("valid.json") << "windows" << true << ""
                           << u"修复了启动问题<br/>Faster start"_qs
                           << "http://127.0.0.1/packages/core/core.zip"
                           << "2.4.1";
    QTest::newRow("another platform key")
        << fixture("valid.json") << "linux" << true << "http://127.0.0.1/www/linux"
        << "Linux build"
        << "http://127.0.0.1/packages/core/core.tar.gz"
        << "2.4.0";
    QTest::newRow("platform key is case-sensitive")
        << fixture("valid.json") << "Windows" << true << none << none << none << none;
    QTest::newRow("platform entry missing")
        << fixture("no-platform.json") << "windows" << true << none << none << none << none;
    QTest::newRow("stored under winx64")
        << fixture("winx64.json") << "windows" << true << none << none << none << none;
    QTest::newRow("latest-version as a number")
        << fixture("version-number.json") << "windows" << true << "http://127.0.0.1/www/news"
        << "the version is a number, not a text"
        << "http://127.0.0.1/packages/core/core.zip" << none;
    QTest::newRow("values of every other JSON kind")
        << QByteArray(R"({"updates":{"windows":{"open-url":true,"changelog":null,)"
                      R"("download-url":["a/b.zip"],"latest-version":{"v":"2"}}}})")
        << "windows" << true << none << none << none << none;
    QTest::newRow("member names are case-sensitive")
        << QByteArray(R"({"updates":{"windows":{"Latest-Version":"2","Download-Url":"x"}}})")
        << "windows" << true << none << none << none << none;
    QTest::newRow("no updates member") << QByteArray(R"({"windows":{"latest-version":"2"}})")
                                       << "windows" << true << none << none << none << none;
    QTest::newRow("updates is an array")
        << QByteArray(R"({"updates":[{"windows":{"latest-version":"2"}}]})") << "windows" << true
        << none << none << none << none;
    QTest::newRow("platform member is a text") << QByteArray(R"({"updates":{"windows":"2.0"}})")
                                               << "windows" << true << none << none << none << none;
    QTest::newRow("top-level array")
        << fixture("array.json") << "windows" << true << none << none << none << none;

    QTest::newRow("empty body") << QByteArray() << "windows" << false << none << none << none
                                << none;
    QTest::newRow("HTML page") << fixture("page.html") << "windows" << false << none << none << none
                               << none;
    QTest::newRow("truncated JSON")
        << fixture("truncated.json") << "windows" << false << none << none << none << none;
}

void TestAppcast::read()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, platformKey);
    QFETCH(bool, parsed);
    QFETCH(QString, openUrl);
    QFETCH(QString, changelog);
    QFETCH(QString, downloadUrl);
    QFETCH(QString, latestVersion);

    const std::optional<AppcastEntry> entry = readAppcast(body, platformKey);
    QCOMPARE(entry.has_value(), parsed);
    if (!parsed)
        return;
    QCOMPARE(entry->openUrl, openUrl);
    QCOMPARE(entry->changelog, changelog);
    QCOMPARE(entry->downloadUrl, downloadUrl);
    QCOMPARE(entry->latestVersion, latestVersion);
}

QTEST_APPLESS_MAIN(TestAppcast)
#include "tst_appcast.moc"
