// The update service's answer decides what the user is offered. A value read from the wrong
// place, or a broken answer read as "nothing new", would offer the wrong package or none.
#include "appcast.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Each slot runs once per row of the table its _data partner fills. read() checks the full
// package's values, deltas() the list beside them, and written() sends an entry through the writer
// and back through readAppcast().
class TestAppcast : public QObject
{
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void deltas_data();
    void deltas();
    void written_data();
    void written();
};

// Aborts the whole run when the file cannot be opened. Returning empty bytes instead would let a
// lost fixture pass as the "empty body" case, which expects a failed parse.
static QByteArray fixture(const QString &name)
{
    // TOLVAR_TEST_DATA is a string literal set by the build; it joins the next literal at compile
    // time.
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
    QTest::addColumn<QString>("signature");

    // A null QString compares equal to an empty one, so this stands for any member that
    // readAppcast() leaves unfilled.
    const QString none;
    // The only row with every member but the address to open; the changelog mixes Chinese, markup
    // and English, so a wrong text decoding shows up here.
    QTest::newRow("valid") << fixture("valid.json") << "windows" << true << ""
                           << u"修复了启动问题<br/>Faster start"_qs
                           << "http://127.0.0.1/packages/core/core.zip"
                           << "2.4.1"
                           << "9mAr+t0Eh0bPZzmrgOJZvd3jWHnPPXh+"
                              "u2EIz34NQQtqkOwbIhjOxlJ4tiSbc3hBSfhzzBHjmGZVb3vKLUj2Dw==";
    QTest::newRow("another platform key")
        << fixture("valid.json") << "linux" << true << "http://127.0.0.1/www/linux"
        << "Linux build"
        << "http://127.0.0.1/packages/core/core.tar.gz"
        << "2.4.0" << none;
    // Well-formed JSON without a matching platform still counts as parsed: the caller gets an
    // entry whose texts are all empty, not an empty optional. The rows below keep to the same
    // rule.
    QTest::newRow("platform key is case-sensitive")
        << fixture("valid.json") << "Windows" << true << none << none << none << none << none;
    QTest::newRow("platform entry missing")
        << fixture("no-platform.json") << "windows" << true << none << none << none << none << none;
    QTest::newRow("stored under winx64")
        << fixture("winx64.json") << "windows" << true << none << none << none << none << none;
    // One member of the wrong kind empties only itself. The version comes back empty while the
    // address and the changelog beside it are kept.
    QTest::newRow("latest-version as a number")
        << fixture("version-number.json") << "windows" << true << "http://127.0.0.1/www/news"
        << "the version is a number, not a text"
        << "http://127.0.0.1/packages/core/core.zip" << none << none;
    // A bool, a null, an array, an object and a number stand where texts belong. None is
    // converted: 42 must not turn into the signature "42", nor the one-element array into its
    // element.
    QTest::newRow("values of every other JSON kind")
        << QByteArray(R"({"updates":{"windows":{"open-url":true,"changelog":null,)"
                      R"("download-url":["a/b.zip"],"latest-version":{"v":"2"},"signature":42}}})")
        << "windows" << true << none << none << none << none << none;
    QTest::newRow("member names are case-sensitive")
        << QByteArray(R"({"updates":{"windows":{"Latest-Version":"2","Download-Url":"x"}}})")
        << "windows" << true << none << none << none << none << none;
    QTest::newRow("no updates member") << QByteArray(R"({"windows":{"latest-version":"2"}})")
                                       << "windows" << true << none << none << none << none << none;
    // The right members one level too deep must not be found by searching; the path is exactly
    // updates, then the platform key, then the member.
    QTest::newRow("updates is an array")
        << QByteArray(R"({"updates":[{"windows":{"latest-version":"2"}}]})") << "windows" << true
        << none << none << none << none << none;
    QTest::newRow("platform member is a text")
        << QByteArray(R"({"updates":{"windows":"2.0"}})") << "windows" << true << none << none
        << none << none << none;
    // Valid JSON whose top level is not an object is still parsed as an entry without values,
    // unlike the three rows that follow.
    QTest::newRow("top-level array")
        << fixture("array.json") << "windows" << true << none << none << none << none << none;

    // From here on the body is not JSON at all, and only this gives an empty optional. That keeps
    // a broken answer apart from one that has nothing to offer.
    QTest::newRow("empty body") << QByteArray() << "windows" << false << none << none << none
                                << none << none;
    QTest::newRow("HTML page") << fixture("page.html") << "windows" << false << none << none << none
                               << none << none;
    QTest::newRow("truncated JSON")
        << fixture("truncated.json") << "windows" << false << none << none << none << none << none;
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
    QFETCH(QString, signature);

    const std::optional<AppcastEntry> entry = readAppcast(body, platformKey);
    // QCOMPARE leaves the function on a mismatch, so the lines that dereference the optional run
    // only when it holds a value.
    QCOMPARE(entry.has_value(), parsed);
    if (!parsed)
        return;
    QCOMPARE(entry->openUrl, openUrl);
    QCOMPARE(entry->changelog, changelog);
    QCOMPARE(entry->downloadUrl, downloadUrl);
    QCOMPARE(entry->latestVersion, latestVersion);
    QCOMPARE(entry->signature, signature);
}

void TestAppcast::deltas_data()
{
    QTest::addColumn<QByteArray>("deltas");
    // from|download-url|size|signature of each delta read, in order
    QTest::addColumn<QStringList>("read");

    // No deltas member at all, which is not an error: the list is simply empty.
    QTest::newRow("none") << QByteArray() << QStringList();
    QTest::newRow("two")
        << QByteArray(R"(,"deltas":[{"from":"1.0","download-url":"http://h/d1.zip","size":1234,)"
                      R"("signature":"c2ln"},{"from":"0.9","download-url":"http://h/d2.zip"}])")
        << QStringList{"1.0|http://h/d1.zip|1234|c2ln", "0.9|http://h/d2.zip|-1|"};
    // Six members, one kept. The first lacks from, the second the address, the third has a number
    // for from, and the next two are no objects. The last stays although its size is the text
    // "12": a size of the wrong kind only becomes unknown.
    QTest::newRow("members without from or address are skipped")
        << QByteArray(R"(,"deltas":[{"download-url":"http://h/a.zip"},{"from":"1.0"},)"
                      R"({"from":1.0,"download-url":"http://h/b.zip"},"text",null,)"
                      R"({"from":"1.0","download-url":"http://h/c.zip","size":"12"}])")
        << QStringList{"1.0|http://h/c.zip|-1|"};
    QTest::newRow("not an array") << QByteArray(R"(,"deltas":{"from":"1.0","download-url":"x"})")
                                  << QStringList();
    // -5 becomes -1, so there is a single value for an unknown size.
    QTest::newRow("negative size")
        << QByteArray(R"(,"deltas":[{"from":"1.0","download-url":"http://h/d.zip","size":-5}])")
        << QStringList{"1.0|http://h/d.zip|-1|"};
}

void TestAppcast::deltas()
{
    QFETCH(QByteArray, deltas);
    QFETCH(QStringList, read);

    // The fragment from the table starts with a comma because it continues the platform object
    // after the signature. The three closing braces end the platform object, updates and the
    // document.
    const QByteArray body = R"({"updates":{"windows":{"latest-version":"1.1",)"
                            R"("download-url":"http://h/full.zip","signature":"full")" +
                            deltas + "}}}";
    const std::optional<AppcastEntry> entry = readAppcast(body, "windows");
    QVERIFY(entry);
    // The full package's values stay as they are beside any deltas.
    QCOMPARE(entry->downloadUrl, QString("http://h/full.zip"));
    QCOMPARE(entry->latestVersion, QString("1.1"));
    QCOMPARE(entry->signature, QString("full"));
    QStringList got;
    // One text per delta lets a single comparison cover number, order and every field, and a
    // failure prints the whole delta.
    for (const AppcastDelta &delta : entry->deltas) {
        got << QStringList{delta.from, delta.downloadUrl, QString::number(delta.size),
                           delta.signature}
                   .join('|');
    }
    QCOMPARE(got, read);
}

// Makes the entry usable as a column type. It has to stand before the table below first uses the
// type.
Q_DECLARE_METATYPE(AppcastEntry)

void TestAppcast::written_data()
{
    QTest::addColumn<AppcastEntry>("entry");

    // Only two members are set; the others must come back empty rather than as leftovers or
    // placeholders.
    AppcastEntry minimal;
    minimal.latestVersion = QStringLiteral("1.0.1");
    minimal.downloadUrl = QStringLiteral("http://h/core-1.0.1.zip");
    QTest::newRow("version and package only") << minimal;

    AppcastEntry full = minimal;
    full.changelog = u"<p>修复了启动问题</p><p>Faster start</p>"_qs;
    full.openUrl = QStringLiteral("http://h/news?id=3&lang=zh");
    full.signature = QStringLiteral("c2lnbmF0dXJl");
    // The three sizes are edge cases: 5000000000 does not fit in 32 bits, 0 is a known size, and
    // -1 means unknown.
    full.deltas = {{QStringLiteral("1.0.0"), QStringLiteral("http://h/core-1.0.0-1.0.1.zip"),
                    5000000000, QStringLiteral("ZGVsdGE=")},
                   {QStringLiteral("0.9"), QStringLiteral("http://h/core-0.9-1.0.1.zip"), 0, {}},
                   {QStringLiteral("0.8"), QStringLiteral("http://h/core-0.8-1.0.1.zip"), -1, {}}};
    QTest::newRow("every member") << full;
}

// What the publishing tool writes is what the loader reads back, member for member, so that a
// key spelt differently on one side cannot pass unnoticed.
void TestAppcast::written()
{
    QFETCH(AppcastEntry, entry);

    // Another platform's member and a note of the vendor's own stay where they were.
    const QJsonObject before{{"note", "kept"},
                             {"updates", QJsonObject{{"linux", QJsonObject{{"x", "y"}}}}}};
    const QByteArray bytes = Appcast::toBytes(Appcast::withEntry(before, entry));
    const QJsonObject written = QJsonDocument::fromJson(bytes).object();
    QCOMPARE(written["note"].toString(), QString("kept"));
    // A member that got lost reads as an undefined value, whose text is empty, so the comparison
    // fails without a crash.
    QCOMPARE(written["updates"]["linux"]["x"].toString(), QString("y"));

    // Reads under the key the writer itself uses for this platform, so the test does not depend on
    // the system it runs on.
    const std::optional<AppcastEntry> read = readAppcast(bytes, Appcast::platformKey());
    QVERIFY(read);
    QCOMPARE(read->openUrl, entry.openUrl);
    QCOMPARE(read->changelog, entry.changelog);
    QCOMPARE(read->downloadUrl, entry.downloadUrl);
    QCOMPARE(read->latestVersion, entry.latestVersion);
    QCOMPARE(read->signature, entry.signature);
    // Comes before the loop, which indexes both lists by the entry's count; a shorter list read
    // back would otherwise be accessed out of range.
    QCOMPARE(read->deltas.size(), entry.deltas.size());
    // Looks at the raw JSON because readAppcast() gives -1 both for a missing size and for a
    // negative one, so a written -1 would go unnoticed in the values read back.
    const QJsonArray writtenDeltas = written["updates"][Appcast::platformKey()]["deltas"].toArray();
    for (qsizetype i = 0; i < entry.deltas.size(); ++i) {
        QCOMPARE(read->deltas.at(i).from, entry.deltas.at(i).from);
        QCOMPARE(read->deltas.at(i).downloadUrl, entry.deltas.at(i).downloadUrl);
        QCOMPARE(read->deltas.at(i).size, entry.deltas.at(i).size);
        QCOMPARE(read->deltas.at(i).signature, entry.deltas.at(i).signature);
        // A size nobody knows is not handed on as one.
        QCOMPARE(writtenDeltas.at(i).toObject().contains("size"), entry.deltas.at(i).size >= 0);
    }
}

QTEST_APPLESS_MAIN(TestAppcast)
#include "tst_appcast.moc"
