// The version order decides whether the user is asked to update at all: a wrong answer
// either nags about an older package or hides a newer one.
#include "versioncompare.h"

#include <QtTest>

// Checks the version rules through two functions, isNewerVersion and isRecordableVersion. Qt Test
// runs the private slots in declaration order and calls a slot's _data partner first to build its
// table; the test then runs once per row. The order test also swaps its arguments, so a row guards
// both directions. The last slot measures one comparison instead of walking a table. No state is
// shared between slots, so a row can be added or moved freely.
class TestVersionCompare : public QObject
{
    Q_OBJECT
private slots:
    void newerThan_data();
    void newerThan();
    void recordable_data();
    void recordable();
    void comparisonCost();
};

void TestVersionCompare::newerThan_data()
{
    // QFETCH finds a column by the name of its variable and needs the same type, so renaming or
    // retyping one here means changing newerThan() too.
    QTest::addColumn<QString>("x");
    QTest::addColumn<QString>("y");
    QTest::addColumn<bool>("newer");

    QTest::newRow("equal") << "1.2.3"
                           << "1.2.3" << false;
    QTest::newRow("parts are numbers, not text") << "1.2.10"
                                                 << "1.2.9" << true;
    QTest::newRow("missing parts count as 0") << "2"
                                              << "1.9.9" << true;
    QTest::newRow("1.0 equals 1") << "1.0"
                                  << "1" << false;
    QTest::newRow("1 equals 1.0.0") << "1"
                                    << "1.0.0" << false;
    QTest::newRow("leading zeros do not count") << "1.01"
                                                << "1.1" << false;
    QTest::newRow("first differing part decides") << "1.0.1"
                                                  << "0.0" << true;
    QTest::newRow("no label beats a label") << "1.0.0"
                                            << "1.0.0-beta" << true;
    QTest::newRow("a label loses to no label") << "1.0.0-beta"
                                               << "1.0.0" << false;
    QTest::newRow("same label, number decides") << "1.0.0-beta2"
                                                << "1.0.0-beta1" << true;
    QTest::newRow("absent label number is 0") << "1.0.0-beta"
                                              << "1.0.0-beta0" << false;
    // "rc" sorts after "beta", so the numbers 1 and 9 are not reached.
    QTest::newRow("labels by text, numbers ignored") << "1.0.0-rc1"
                                                     << "1.0.0-beta9" << true;
    QTest::newRow("upper case sorts first") << "1.0.0-Beta"
                                            << "1.0.0-alpha" << false;
    QTest::newRow("v prefix ignored") << "v1.2"
                                      << "1.1" << true;
    // Both sides read as 1.2.3, so they are equal and neither is newer.
    QTest::newRow("fourth part outside the match") << "1.2.3.9"
                                                   << "1.2.3.1" << false;
    // The dot cuts the number off from the label: both sides become beta with number 0, hence
    // equal.
    QTest::newRow("label number must follow directly") << "1.0.0-beta.2"
                                                       << "1.0.0-beta.1" << false;
    QTest::newRow("hyphen needs letters") << "1.0-2"
                                          << "1.0" << false;
    QTest::newRow("leading text skipped") << "release 3"
                                          << "2" << true;
    QTest::newRow("empty x") << ""
                             << "1.0" << false;
    // Reading an empty y as 0 would make 1.0 newer, so this row tells "unknown" apart from version
    // 0.
    QTest::newRow("empty y: installed version unknown") << "1.0"
                                                        << "" << false;
    // 3000000000 is over 2147483647, so the comparison becomes 0 against 1.
    QTest::newRow("above 32 bits counts as 0") << "3000000000"
                                               << "1" << false;

    // The edges of the rules above that a plausible slip would move.
    QTest::newRow("largest 32-bit part") << "2147483647"
                                         << "2147483646" << true;
    QTest::newRow("one past 32 bits") << "2147483648"
                                      << "1" << false;
    // 'b' sorts after 'B', so the label decides. Ignoring case would leave 1 against 2 and turn
    // the answer to false.
    QTest::newRow("labels compared case-sensitively") << "1.0.0-beta1"
                                                      << "1.0.0-Beta2" << true;
    QTest::newRow("text without digits") << "latest"
                                         << "1.0" << false;
    // U+FF12 is a full-width 2. Taken as a digit it would give 2.0 and the answer true.
    QTest::newRow("only ASCII digits are digits") << "\uFF12.0"
                                                  << "1.0" << false;
    QTest::newRow("upper-case V is leading text") << "V2"
                                                  << "1" << true;
    QTest::newRow("patch decides after equal minor") << "1.2.4"
                                                     << "1.2.3-rc1" << true;
}

void TestVersionCompare::newerThan()
{
    QFETCH(QString, x);
    QFETCH(QString, y);
    QFETCH(bool, newer);

    // QCOMPARE leaves the function on a mismatch, so the swapped check runs only after the
    // expected answer was met.
    QCOMPARE(isNewerVersion(x, y), newer);
    // Strict order: never newer in both directions.
    QVERIFY(!(isNewerVersion(x, y) && isNewerVersion(y, x)));
}

// What the ledger may take from the service: anything else would add a ledger line, split
// one, or leave a version that nothing is ever newer than.
void TestVersionCompare::recordable_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("recordable");

    QTest::newRow("plain") << "1.0.7" << true;
    QTest::newRow("label and prefix") << "v2.0-rc1" << true;
    QTest::newRow("text around a digit") << "release 3" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("no digit") << "latest" << false;
    QTest::newRow("line feed adding a ledger line") << "1.0\nwinx64,999" << false;
    QTest::newRow("carriage return") << "1.0\r" << false;
    QTest::newRow("comma") << "1,0" << false;
    QTest::newRow("tab") << "1.0\t" << false;
    // The explicit length of 4 keeps the NUL in the string; without it the conversion would stop
    // there and yield the acceptable "1.0".
    QTest::newRow("NUL") << QString::fromUtf8("1.0\0", 4) << false;
    QTest::newRow("DEL") << "1.0\x7f" << false;
    QTest::newRow("next line U+0085") << QString::fromUtf8("1.0\u0085") << false;
    QTest::newRow("line separator U+2028") << QString::fromUtf8("1.0\u2028x") << false;
    QTest::newRow("full-width digit only") << QString::fromUtf8("\uff11") << false;
}

void TestVersionCompare::recordable()
{
    QFETCH(QString, version);
    QFETCH(bool, recordable);
    QCOMPARE(isRecordableVersion(version), recordable);
}

// One comparison per module check; the figure shows what reusing the compiled pattern costs.
void TestVersionCompare::comparisonCost()
{
    // The numbers tie at 2.10.3, so the comparison has to go on to the labels, where rc beats
    // beta. Both strings are built before the measured loop and add nothing to its time.
    const QString latest = QStringLiteral("v2.10.3-rc4");
    const QString installed = QStringLiteral("2.10.3-beta12");
    bool newer = false;
    QBENCHMARK
    {
        newer = isNewerVersion(latest, installed);
    }
    QVERIFY(newer);
}

// The tests need no event loop or application object, so this main creates none.
QTEST_APPLESS_MAIN(TestVersionCompare)
#include "tst_versioncompare.moc"
