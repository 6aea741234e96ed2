// The module table, the version ledger and the launcher's own version rule decide which modules
// get fetched again: a misread ledger line silently resets or skips a module.
#include "fileutils.h"
#include "messagecapture.h"
#include "moduletable.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Joined in front of "/softver/index.php?lib=" to make each row's address, so it carries no slash
// at the end. The tests spell the full addresses out, and a change here has to be made there too.
const QString BASE_URL = QStringLiteral("http://127.0.0.1:8080");

// Reduces a table to its versions in row order, so that one comparison covers every row and also
// catches a version that landed in the wrong one.
QStringList versionsOf(const UpdateTaskList &tasks)
{
    QStringList versions;
    for (const UpdateTask &task : tasks)
        versions.append(task.version);
    return versions;
}

// Versions of a freshly built table, in row order. The loader row carries the built-in version;
// "0.0" in the others ranks below any real release such as "0.1".
const QStringList INITIAL_VERSIONS = {"1.0.7", "0.0", "0.0", "0.0", "0.0",
                                      "0.0",   "0.0", "0.0", "0.0"};

// Each pair is a row index and the version expected there; the rest stay initial. {{5, "2"}} gives
// "2" for sound and leaves the other eight rows alone.
QStringList initialWith(const QList<QPair<int, QString>> &changes)
{
    QStringList versions = INITIAL_VERSIONS;
    for (const auto &change : changes)
        versions[change.first] = change.second;
    return versions;
}

// Writes the byte-order mark FF FE, then each code unit with its low byte first: "l" (0x6C)
// becomes 6C 00.
QByteArray utf16LeWithBom(const QString &text)
{
    QByteArray bytes("\xFF\xFE", 2);
    for (const QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

} // namespace

class TestModuleTable : public QObject
{
    Q_OBJECT
private slots:
    void table_data();
    void table();
    void ledger_data();
    void ledger();
    void oversizedLedger_data();
    void oversizedLedger();
    void ledgerTextRoundTrip();
    void lookup_data();
    void lookup();
    void lookupWritesIntoThatListOnly();
    void compare_data();
    void compare();
};

void TestModuleTable::table_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");

    QTest::newRow("loader") << 0 << "loader"
                            << "安装器"
                            << "1.0.7";
    QTest::newRow("platform") << 1 << "winx64"
                              << "基础库"
                              << "0.0";
    QTest::newRow("jetrt") << 2 << "jetrt"
                           << "运行库"
                           << "0.0";
    QTest::newRow("core") << 3 << "core"
                          << "核心库"
                          << "0.0";
    QTest::newRow("fonts") << 4 << "fonts"
                           << "字体库"
                           << "0.0";
    QTest::newRow("sound") << 5 << "sound"
                           << "音色库"
                           << "0.0";
    QTest::newRow("copys") << 6 << "copys"
                           << "配置库"
                           << "0.0";
    QTest::newRow("ui") << 7 << "ui"
                        << "界面库"
                        << "0.0";
    QTest::newRow("svg") << 8 << "svg"
                         << "图片库"
                         << "0.0";
}

// Position matters as well as content, since other cases here address rows by index, such as 4 for
// fonts.
void TestModuleTable::table()
{
    QFETCH(int, index);
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, version);

    const UpdateTaskList tasks = buildModuleTable(BASE_URL);
    QCOMPARE(tasks.size(), 9);
    const UpdateTask &task = tasks.at(index);
    QCOMPARE(task.id, id);
    QCOMPARE(task.url, "http://127.0.0.1:8080/softver/index.php?lib=" + id);
    QCOMPARE(task.name, name);
    QCOMPARE(task.version, version);
    QVERIFY(task.flag);

    // Row 1 follows the platform key and the loader row the launcher's own version.
    const UpdateTaskList other = buildModuleTable(BASE_URL, "linux64", "2.3");
    QCOMPARE(other.at(1).id, QString("linux64"));
    QCOMPARE(other.at(1).url, QString("http://127.0.0.1:8080/softver/index.php?lib=linux64"));
    QCOMPARE(other.at(0).version, QString("2.3"));
}

void TestModuleTable::ledger_data()
{
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("versions");
    QTest::addColumn<QStringList>("log");

    // The loader line carries a version unlike the built-in one, so a ledger that overrode row 0
    // would show up as "9.9".
    const QByteArray fullLedger = "loader,9.9\nwinx64,1.1\njetrt,2.0\ncore,3\nfonts,4.5\n"
                                  "sound,5\ncopys,6\nui,7\nsvg,8.0.1\n";
    const QStringList fullVersions = {"1.0.7", "1.1", "2.0", "3", "4.5", "5", "6", "7", "8.0.1"};
    // Eight entries for nine ledger lines, as the loader line is not reported. The inner quotes
    // are those qDebug puts around a streamed QString.
    const QStringList fullLog = {R"(找到: "基础库" = "1.1")", R"(找到: "运行库" = "2.0")",
                                 R"(找到: "核心库" = "3")",   R"(找到: "字体库" = "4.5")",
                                 R"(找到: "音色库" = "5")",   R"(找到: "配置库" = "6")",
                                 R"(找到: "界面库" = "7")",   R"(找到: "图片库" = "8.0.1")"};

    QTest::newRow("missing file") << false << QByteArray() << INITIAL_VERSIONS << QStringList();
    QTest::newRow("empty file") << true << QByteArray() << INITIAL_VERSIONS << QStringList();
    QTest::newRow("LF, loader line ignored") << true << fullLedger << fullVersions << fullLog;
    // The carriage return must not end up in the version: "1.1\r" would match neither the versions
    // nor the log.
    QTest::newRow("CR LF") << true << QByteArray(fullLedger).replace("\n", "\r\n") << fullVersions
                           << fullLog;
    QTest::newRow("UTF-8 byte-order mark")
        << true << "\xEF\xBB\xBF" + fullLedger << fullVersions << fullLog;
    QTest::newRow("UTF-16 byte-order mark")
        << true << utf16LeWithBom(QString::fromLatin1(fullLedger)) << fullVersions << fullLog;
    // The key is known, but the only line is also the first one, which is skipped whatever it
    // holds.
    QTest::newRow("single line") << true << QByteArray("fonts,1.2") << INITIAL_VERSIONS
                                 << QStringList();
    QTest::newRow("first line never read")
        << true << QByteArray("fonts,1.2\nsound,2\n") << initialWith({{5, "2"}})
        << QStringList{R"(找到: "音色库" = "2")"};
    QTest::newRow("no final line break")
        << true << QByteArray("loader,1.0.7\nfonts,1.2") << initialWith({{4, "1.2"}})
        << QStringList{R"(找到: "字体库" = "1.2")"};
    // An empty field replaces "0.0" and does not count as missing. The comparison rates both the
    // same, as the "empty = 0.0" row below shows.
    QTest::newRow("empty version")
        << true << QByteArray("loader,1.0.7\nfonts,\n") << initialWith({{4, ""}})
        << QStringList{R"(找到: "字体库" = "")"};
    QTest::newRow("extra fields") << true << QByteArray("loader,1.0.7\nfonts,1.2,more text\n")
                                  << initialWith({{4, "1.2"}})
                                  << QStringList{R"(找到: "字体库" = "1.2")"};
    QTest::newRow("version kept verbatim")
        << true << QByteArray("loader,1.0.7\nfonts, 1.x \n") << initialWith({{4, " 1.x "}})
        << QStringList{R"(找到: "字体库" = " 1.x ")"};
    // Keys match exactly: neither case nor surrounding spaces are forgiven, and a line that does
    // not match leaves no log entry.
    QTest::newRow("key in other case or with spaces")
        << true << QByteArray("loader,1.0.7\nFonts,1.2\n fonts,1.3\nfonts ,1.4\nWINX64,2\n")
        << INITIAL_VERSIONS << QStringList();
    // "fonts" without a comma leaves its row at "0.0" instead of emptying it, and the blank lines
    // do not end the reading, since svg after them still counts.
    QTest::newRow("unknown key, no comma, blank lines")
        << true << QByteArray("loader,1.0.7\n\nmusic,1\nfonts\n\nsvg,3\n\n")
        << initialWith({{8, "3"}}) << QStringList{R"(找到: "图片库" = "3")"};
    // Every matching line is logged as it is applied, so fonts appears twice in the log although
    // only "1.3" remains.
    QTest::newRow("repeated key, last wins")
        << true << QByteArray("loader,1.0.7\nfonts,1.2\nsound,4\nfonts,1.3\n")
        << initialWith({{4, "1.3"}, {5, "4"}})
        << QStringList{R"(找到: "字体库" = "1.2")", R"(找到: "音色库" = "4")",
                       R"(找到: "字体库" = "1.3")"};
}

void TestModuleTable::ledger()
{
    QFETCH(bool, fileExists);
    QFETCH(QByteArray, content);
    QFETCH(QStringList, versions);
    QFETCH(QStringList, log);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(LEDGER_FILE_NAME);
    if (fileExists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
    }

    const UpdateTaskList built = buildModuleTable(BASE_URL);
    UpdateTaskList tasks = built;
    const UpdateTaskList initialTasks = built;

    {
        const MessageCapture capture(QtDebugMsg);
        applyLedger(tasks, readLedgerFile(path));
        QCOMPARE(capture.lines(), log);
    }
    QCOMPARE(versionsOf(tasks), versions);
    QCOMPARE(versionsOf(initialTasks), INITIAL_VERSIONS);
    QCOMPARE(versionsOf(built), INITIAL_VERSIONS);
}

void TestModuleTable::oversizedLedger_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<qint64>("tailAt"); // where `tail` is written; the gap reads as zero bytes
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<QStringList>("versions");

    const QByteArray lines = "loader,1.0.7\nfonts,1.2\n";
    // Most of it a hole in the file; the line at its end is read only when the whole is.
    QTest::newRow("lines, then 4 MB, then a line")
        << lines << qint64(4) * 1024 * 1024 << QByteArray("\nsvg,9.9\n")
        << initialWith({{4, "1.2"}});
    // Read as far as the cap, the last line would say 12 instead of 123456.
    QTest::newRow("the cap inside a version")
        << lines + QByteArray(MAXIMUM_LEDGER_BYTES - lines.size() - 9, '#') + "\ncopys,12"
        << MAXIMUM_LEDGER_BYTES << QByteArray("3456\n") << initialWith({{4, "1.2"}});
}

// Whatever is at the ledger's place, a start reads no more than a ledger can hold, and keeps
// the whole lines it has read.
void TestModuleTable::oversizedLedger()
{
    QFETCH(QByteArray, head);
    QFETCH(qint64, tailAt);
    QFETCH(QByteArray, tail);
    QFETCH(QStringList, versions);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(LEDGER_FILE_NAME);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(head), head.size());
    QVERIFY(file.resize(tailAt));
    QVERIFY(file.seek(tailAt));
    QCOMPARE(file.write(tail), tail.size());
    file.close();

    UpdateTaskList tasks = buildModuleTable(BASE_URL);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^版本记录过大"));
    applyLedger(tasks, readLedgerFile(path));
    QCOMPARE(versionsOf(tasks), versions);
}

// What completion writes must read back to the same versions at the next start (except the
// loader row, which always starts from the built-in version).
void TestModuleTable::ledgerTextRoundTrip()
{
    UpdateTaskList tasks = buildModuleTable(BASE_URL);
    // Differs from the built-in version on purpose: it must be written to the text, yet the next
    // table must still say "1.0.7".
    tasks[0].version = "1.0.8";
    tasks[2].version = "15.0";
    // An empty version must survive the trip as empty, written as "fonts," with nothing after the
    // comma.
    tasks[4].version = "";
    tasks[8].version = "2.1.3";

    const QString text = ledgerText(tasks);
    QCOMPARE(text, QString("loader,1.0.8\nwinx64,0.0\njetrt,15.0\ncore,0.0\nfonts,\n"
                           "sound,0.0\ncopys,0.0\nui,0.0\nsvg,2.1.3\n"));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(LEDGER_FILE_NAME);
    QVERIFY(saveTextFile(path, text));
    // A new table stands for the next start, so whatever differs from the initial versions can
    // only have come from the file.
    UpdateTaskList next = buildModuleTable(BASE_URL);
    applyLedger(next, readTextFileToString(path));
    QCOMPARE(versionsOf(next),
             QStringList({"1.0.7", "0.0", "15.0", "0.0", "", "0.0", "0.0", "0.0", "2.1.3"}));
}

// An expected index of -1 means that nothing may be found. Both kinds of key are compared as
// whole, case-sensitive text, without any URL normalisation.
void TestModuleTable::lookup_data()
{
    QTest::addColumn<bool>("byUrl");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("expectedIndex");

    const QString fontsUrl = "http://127.0.0.1:8080/softver/index.php?lib=fonts";
    QTest::newRow("id winx64") << false << "winx64" << 1;
    QTest::newRow("id first row") << false << "loader" << 0;
    QTest::newRow("id last row") << false << "svg" << 8;
    QTest::newRow("id in capitals") << false << "WINX64" << -1;
    QTest::newRow("id with leading space") << false << " fonts" << -1;
    QTest::newRow("id prefix") << false << "font" << -1;
    QTest::newRow("id empty") << false << "" << -1;
    QTest::newRow("url exact") << true << fontsUrl << 4;
    // Only the case of the folder in the path differs from the fonts address, and that is enough
    // to miss.
    QTest::newRow("url host in capitals")
        << true << "http://127.0.0.1:8080/SOFTVER/index.php?lib=fonts" << -1;
    QTest::newRow("url key in capitals") << true << fontsUrl.toUpper() << -1;
    QTest::newRow("url with trailing slash") << true << fontsUrl + "/" << -1;
    QTest::newRow("url of another port")
        << true << "http://127.0.0.1:8081/softver/index.php?lib=fonts" << -1;
    QTest::newRow("url empty") << true << "" << -1;
}

void TestModuleTable::lookup()
{
    QFETCH(bool, byUrl);
    QFETCH(QString, key);
    QFETCH(int, expectedIndex);

    UpdateTaskList tasks = buildModuleTable(BASE_URL);
    // Picks the const overloads for the same list, so both kinds of lookup must return the very
    // same address.
    const UpdateTaskList &constTasks = tasks;
    UpdateTask *found = byUrl ? findTaskByUrl(tasks, key) : findTaskById(tasks, key);
    const UpdateTask *constFound =
        byUrl ? findTaskByUrl(constTasks, key) : findTaskById(constTasks, key);
    // Compares addresses, not contents: the lookup has to return the row inside the caller's list,
    // since a pointer to a copy would lose later writes.
    QCOMPARE(found, expectedIndex < 0 ? nullptr : &tasks[expectedIndex]);
    QCOMPARE(constFound, found);

    UpdateTaskList empty;
    QCOMPARE(byUrl ? findTaskByUrl(empty, key) : findTaskById(empty, key), nullptr);
}

// Installation records a new version through the pointer; the initial list copied from the
// same rows must keep its versions, or seeding would compare against the wrong ones.
void TestModuleTable::lookupWritesIntoThatListOnly()
{
    const UpdateTaskList initialTasks = buildModuleTable(BASE_URL);
    UpdateTaskList tasks = initialTasks;

    UpdateTask *fonts = findTaskByUrl(tasks, "http://127.0.0.1:8080/softver/index.php?lib=fonts");
    QVERIFY(fonts);
    fonts->version = "3.1";
    findTaskById(tasks, "winx64")->version = "1.4";

    QCOMPARE(tasks.at(4).version, QString("3.1"));
    QCOMPARE(tasks.at(1).version, QString("1.4"));
    QCOMPARE(versionsOf(initialTasks), INITIAL_VERSIONS);
}

// The last column says whether a is older than b. Equal versions therefore expect false, just like
// newer ones.
void TestModuleTable::compare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("older");

    // Parts are compared as numbers, 2 against 10; as text, "1.2" would sort after "1.10".
    QTest::newRow("1.2 < 1.10, numbers not text") << "1.2"
                                                  << "1.10" << true;
    // Missing parts at the end count as 0, so the shorter version is padded and the two are equal.
    QTest::newRow("1.2.0 = 1.2") << "1.2.0"
                                 << "1.2" << false;
    QTest::newRow("1.2 < 1.2.1") << "1.2"
                                 << "1.2.1" << true;
    QTest::newRow("2.0 < 10") << "2.0"
                              << "10" << true;
    QTest::newRow("0.0 = 0.0") << "0.0"
                               << "0.0" << false;
    QTest::newRow("empty = 0.0") << ""
                                 << "0.0" << false;
    QTest::newRow("1.x = 1.0") << "1.x"
                               << "1.0" << false;
    QTest::newRow("1.0 = 1.x") << "1.0"
                               << "1.x" << false;
    QTest::newRow("newer is not older") << "1.10"
                                        << "1.2" << false;
    // The sign is read as part of the number, so this is -1 against 0 and not an unreadable part
    // counted as 0.
    QTest::newRow("-1 < 0.0") << "-1"
                              << "0.0" << true;
    QTest::newRow("empty part counts 0") << "1..2"
                                         << "1.0.2" << false;
    // 2147483648 is one more than a signed 32-bit integer holds, so the part counts as 0, and 0 is
    // older than 1.
    QTest::newRow("beyond 32 bits counts 0") << "2147483648"
                                             << "1" << true;
    QTest::newRow("largest 32-bit value") << "2147483646"
                                          << "2147483647" << true;
    QTest::newRow("loader 1.0.7 < 1.0.10") << "1.0.7"
                                           << "1.0.10" << true;
    // 2 against 3 settles it; the 9 against 0 in the last part is no longer looked at.
    QTest::newRow("first differing part decides") << "2.0.9"
                                                  << "3.0.0" << true;
}

void TestModuleTable::compare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, older);

    QCOMPARE(compareVersion(a, b), older);
    // Two versions cannot each be older than the other. The reverse is checked only for older
    // pairs, because a false result may mean equal or newer, and these differ when swapped.
    if (older)
        QVERIFY(!compareVersion(b, a));
}

QTEST_GUILESS_MAIN(TestModuleTable)
#include "tst_moduletable.moc"
