// A loader built with a public key must install only what the vendor signed for exactly that
// module and version. The signatures here come from the vendor's standard-tool route
// (scripts/sign-package), so the checked text is also the one the README tells vendors to sign.
#include "packagesignature.h"
#include "packagesigning.h"
#include "packageverifier.h"
#include "testhttpserver.h"

#include <QtTest>

namespace {

// These two values also appear spelled out further down: the expected delta text holds key=core
// and version=2.4.1, and the "longer version" row needs 2.4 to be a prefix of 2.4.1. Change them
// together with those places.
const QString moduleKey = QStringLiteral("core");
const QString version = QStringLiteral("2.4.1");

// Has to give the same 204800 bytes on every call, because a signature is made over the result of
// one call and checked against the result of another.
QByteArray package()
{
    return TestHttpServer::patternBytes(0, 200 * 1024);
}

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// Works on its own by-value copy, so the caller's bytes stay as they were. XOR with 1 flips the
// lowest bit, so the byte at index 102400 of the 204800 is sure to differ while the size stays the
// same. The input must not be empty.
QByteArray withOneByteChanged(QByteArray data)
{
    data[data.size() / 2] = char(data.at(data.size() / 2) ^ 0x01);
    return data;
}

// The same 64 bytes to a lenient decoder: the last character before "==" carries four bits
// that must be zero, and one of them is set.
QString withStrayBits(const QString &signature)
{
    // Expects text that ends in "==". 64 bytes encode to 88 characters, so the one to change is at
    // index 85. With its four low bits zero it can only be A, Q, g or w, and the next code point
    // (Q becomes R, say) is still in the base64 alphabet.
    QString changed = signature;
    const qsizetype last = changed.size() - 3;
    changed[last] = QChar(changed.at(last).unicode() + 1);
    return changed;
}

// Text with neither '+' nor '/' comes back unchanged and would test nothing, which is why
// initTestCase checks that the two forms differ.
QString urlSafe(QString signature)
{
    return signature.replace(QLatin1Char('+'), QLatin1Char('-'))
        .replace(QLatin1Char('/'), QLatin1Char('_'));
}

} // namespace

// Qt Test calls initTestCase first and skips the test functions if it fails. A slot ending in
// _data fills the table for the slot of the same name without that ending, so the two must be
// renamed together.
class TestPackageSignature : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void verification_data();
    void verification();
    void deltaVerification_data();
    void deltaVerification();
    void signedTextIsLineBreakFree_data();
    void signedTextIsLineBreakFree();
    void verifierDigestsWhatItIsGiven_data();
    void verifierDigestsWhatItIsGiven();
    void verifierStartsOverAndEnds();
    void verifierWithoutKeyTakesAnything();

private:
    // Set once in initTestCase and then only read, by the tests that drive PackageVerifier with
    // the full package. The _data slots sign for themselves.
    QString goodSignature;
};

void TestPackageSignature::initTestCase()
{
    // Signs the same key, version and bytes as the "signed package" row, so the checks below speak
    // for the text that the strictness rows alter.
    goodSignature = PackageSigning::sign("vendor", moduleKey, version, package());
    QVERIFY(!goodSignature.isEmpty());
    // The strictness rows below only mean something if their change keeps the bytes.
    QCOMPARE(QByteArray::fromBase64(withStrayBits(goodSignature).toLatin1()),
             QByteArray::fromBase64(goodSignature.toLatin1()));
    QVERIFY(urlSafe(goodSignature) != goodSignature);
}

void TestPackageSignature::verification_data()
{
    QTest::addColumn<QByteArray>("publicKey");
    QTest::addColumn<QString>("checkedKey");
    QTest::addColumn<QString>("checkedVersion");
    QTest::addColumn<QByteArray>("packageBytes");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("failure"); // a piece of the reason; empty: the signature holds

    const QByteArray vendor = PackageSigning::publicKey("vendor");
    const QByteArray bytes = package();
    const QString good = PackageSigning::sign("vendor", moduleKey, version, bytes);
    // Two kinds of refusal are kept apart: a well-formed signature that does not match, and text
    // turned down for its form. Both strings are looked for inside the reason that the checking
    // code returns, so rewording it there breaks these rows.
    const QString notHeld = QStringLiteral("does not hold");
    const QString malformed = QStringLiteral("not base64 of 64 bytes");

    QTest::newRow("signed package") << vendor << moduleKey << version << bytes << good << "";
    QTest::newRow("one byte changed")
        << vendor << moduleKey << version << withOneByteChanged(bytes) << good << notHeld;
    // Adding a char appends one real NUL byte, giving 204801 bytes. The added zero must count as
    // content.
    QTest::newRow("one byte more")
        << vendor << moduleKey << version << bytes + '\0' << good << notHeld;
    QTest::newRow("signed for another module")
        << vendor << moduleKey << version << bytes
        << PackageSigning::sign("vendor", "jetrt", version, bytes) << notHeld;
    QTest::newRow("signed for an older version")
        << vendor << moduleKey << version << bytes
        << PackageSigning::sign("vendor", moduleKey, "2.4.0", bytes) << notHeld;
    // The checked version is a prefix of the signed one, so this row fails if the version were
    // compared or laid out without a definite end.
    QTest::newRow("signed for a longer version")
        << vendor << moduleKey << "2.4" << bytes
        << PackageSigning::sign("vendor", moduleKey, "2.4.1", bytes) << notHeld;
    QTest::newRow("signed by another key")
        << vendor << moduleKey << version << bytes
        << PackageSigning::sign("other", moduleKey, version, bytes) << notHeld;
    QTest::newRow("checked with the other key")
        << PackageSigning::publicKey("other") << moduleKey << version << bytes << good << notHeld;

    QTest::newRow("no signature") << vendor << moduleKey << version << bytes << ""
                                  << "no signature";
    QTest::newRow("not base64") << vendor << moduleKey << version << bytes << "not a signature!"
                                << malformed;
    QTest::newRow("63 bytes") << vendor << moduleKey << version << bytes
                              << QString::fromLatin1(QByteArray(63, 'x').toBase64()) << malformed;
    // 65 bytes also encode to 88 characters, just as 64 do, but with one '=' instead of two. The
    // length of the text can't tell them apart; the number of decoded bytes can.
    QTest::newRow("65 bytes") << vendor << moduleKey << version << bytes
                              << QString::fromLatin1(QByteArray(65, 'x').toBase64()) << malformed;
    // The right size and proper base64, so it must pass the check of its form and be refused as a
    // signature that does not match.
    QTest::newRow("64 zero bytes")
        << vendor << moduleKey << version << bytes
        << QString::fromLatin1(QByteArray(64, '\0').toBase64()) << notHeld;
    QTest::newRow("trailing line break") << vendor << moduleKey << version << bytes << good + "\n"
                                         << malformed;
    // Drops the "==", leaving 86 characters. A lenient decoder would still get the same 64 bytes
    // from them.
    QTest::newRow("padding left out")
        << vendor << moduleKey << version << bytes << good.chopped(2) << malformed;
    QTest::newRow("URL-safe alphabet")
        << vendor << moduleKey << version << bytes << urlSafe(good) << malformed;
    QTest::newRow("stray bits") << vendor << moduleKey << version << bytes << withStrayBits(good)
                                << malformed;

    QTest::newRow("public key cut short")
        << vendor.left(40) << moduleKey << version << bytes << good << "public key";
    // 33 bytes encode to 44 characters without padding. This is well-formed base64, so the refusal
    // has to come from the decoded size.
    QTest::newRow("public key of 33 bytes") << QByteArray(33, '\x01').toBase64() << moduleKey
                                            << version << bytes << good << "public key";
    QTest::newRow("no module key") << vendor << "" << version << bytes << good << "module key";
}

void TestPackageSignature::verification()
{
    QFETCH(QByteArray, publicKey);
    QFETCH(QString, checkedKey);
    QFETCH(QString, checkedVersion);
    QFETCH(QByteArray, packageBytes);
    QFETCH(QString, signature);
    QFETCH(QString, failure);

    // The check takes the SHA-256 digest and not the package itself. An empty result means that
    // the signature holds; anything else is the reason for refusal.
    const QString reason = PackageSignature::verificationFailure(
        publicKey, checkedKey, checkedVersion, sha256(packageBytes), signature);
    if (failure.isEmpty())
        QCOMPARE(reason, QString());
    else
        QVERIFY2(reason.contains(failure), qPrintable(reason));
}

void TestPackageSignature::deltaVerification_data()
{
    QTest::addColumn<QString>("checkedKey");
    QTest::addColumn<QString>("checkedFrom");
    QTest::addColumn<QString>("checkedVersion");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<bool>("holds");

    const QByteArray delta = package();
    const QString good = PackageSigning::signDelta("vendor", moduleKey, "2.4.0", version, delta);
    QTest::newRow("signed delta") << moduleKey << "2.4.0" << version << good << true;
    QTest::newRow("signed for another base")
        << moduleKey << "2.4.0" << version
        << PackageSigning::signDelta("vendor", moduleKey, "2.3.9", version, delta) << false;
    QTest::newRow("signed for another version")
        << moduleKey << "2.4.0" << version
        << PackageSigning::signDelta("vendor", moduleKey, "2.4.0", "2.4.2", delta) << false;
    QTest::newRow("signed for another module")
        << moduleKey << "2.4.0" << version
        << PackageSigning::signDelta("vendor", "jetrt", "2.4.0", version, delta) << false;
    // A delta's bytes signed as a full package do not make it a delta, and the other way round.
    QTest::newRow("signed as a full package")
        << moduleKey << "2.4.0" << version
        << PackageSigning::sign("vendor", moduleKey, version, delta) << false;
    // The signature is made for exactly the values being checked, so it can't be a mismatch
    // between them that refuses this row; the values themselves must be unacceptable.
    QTest::newRow("the base moved into the version")
        << moduleKey << ""
        << "2.4.0\nversion=" + version
        << PackageSigning::signDelta("vendor", moduleKey, "", "2.4.0\nversion=" + version, delta)
        << false;
    QTest::newRow("base with a line break")
        << moduleKey << "2.4.0\nversion=2.4.1" << version << good << false;
}

void TestPackageSignature::deltaVerification()
{
    QFETCH(QString, checkedKey);
    QFETCH(QString, checkedFrom);
    QFETCH(QString, checkedVersion);
    QFETCH(QString, signature);
    QFETCH(bool, holds);

    const QByteArray digest = sha256(package());
    const QString reason =
        PackageSignature::deltaVerificationFailure(PackageSigning::publicKey("vendor"), checkedKey,
                                                   checkedFrom, checkedVersion, digest, signature);
    // One comparison serves both outcomes: a reason must be absent when the row holds and present
    // when it doesn't. The wording of the reason is not checked here.
    QVERIFY2(reason.isEmpty() == holds, qPrintable(reason));
    if (holds) {
        // What the signature covers, as the README gives it to vendors.
        QCOMPARE(
            PackageSignature::deltaSignedMessage(checkedKey, checkedFrom, checkedVersion, digest),
            "tolvar-delta-v1\nkey=core\nfrom=2.4.0\nversion=2.4.1\nsha256=" + digest.toHex() +
                "\n");
        // The verifier takes the delta text when it is told the base.
        PackageVerifier verifier;
        verifier.start({PackageSigning::publicKey("vendor"), checkedKey, checkedVersion, signature,
                        checkedFrom});
        verifier.addData(package());
        QCOMPARE(verifier.finish(), QString());
        // The same signature and bytes, but with the base left out of the expectation. The
        // verifier then checks against the full-package text, which a delta signature must not
        // satisfy. It also shows that one verifier can be started again after finish().
        verifier.start(
            {PackageSigning::publicKey("vendor"), checkedKey, checkedVersion, signature});
        verifier.addData(package());
        QVERIFY(verifier.finish().contains("does not hold"));
    }
}

void TestPackageSignature::signedTextIsLineBreakFree_data()
{
    QTest::addColumn<QString>("signedKey");
    QTest::addColumn<QString>("signedVersion");
    QTest::addColumn<QString>("checkedKey");
    QTest::addColumn<QString>("checkedVersion");

    // Signed honestly for one (key, version) pair, then offered as the other; a version that
    // may hold a line break could let one signed text stand for two pairs.
    QTest::newRow("line break in the version") << "core"
                                               << "2.4.1\nextra"
                                               << "core"
                                               << "2.4.1\nextra";
    QTest::newRow("carriage return in the version") << "core"
                                                    << "2.4.1\r"
                                                    << "core"
                                                    << "2.4.1\r";
    QTest::newRow("line break in the module key") << "core\n"
                                                  << "2.4.1"
                                                  << "core\n"
                                                  << "2.4.1";
}

// Each row checks the same pair that it signed, so the signature matches by construction and only
// the rule against line breaks can refuse it.
void TestPackageSignature::signedTextIsLineBreakFree()
{
    QFETCH(QString, signedKey);
    QFETCH(QString, signedVersion);
    QFETCH(QString, checkedKey);
    QFETCH(QString, checkedVersion);

    const QByteArray bytes = package();
    const QString signature = PackageSigning::sign("vendor", signedKey, signedVersion, bytes);
    // Proves that signing itself worked, so the refusal below can't be blamed on an empty
    // signature.
    QVERIFY(!signature.isEmpty());
    const QString reason = PackageSignature::verificationFailure(
        PackageSigning::publicKey("vendor"), checkedKey, checkedVersion, sha256(bytes), signature);
    // The reason must name the line break; a plain mismatch would not show that the rule was
    // applied.
    QVERIFY2(reason.contains("line break"), qPrintable(reason));
    // The same rule can be asked about directly, with no key, digest or signature at hand.
    QVERIFY(!PackageSignature::messageProblem(signedKey, signedVersion).isEmpty());
}

void TestPackageSignature::verifierDigestsWhatItIsGiven_data()
{
    QTest::addColumn<int>("pieceSize");

    // Zero stands for the whole package in a single call; the test turns it into the package size.
    QTest::newRow("in one piece") << 0;
    QTest::newRow("byte by byte") << 1;
    // 4093 does not divide the package: 50 full pieces make 204650 bytes and a last one of 150
    // completes the 204800. Pieces also straddle the 64-byte blocks of SHA-256, so data left over
    // between calls must be carried on.
    QTest::newRow("in odd pieces") << 4093;
}

void TestPackageSignature::verifierDigestsWhatItIsGiven()
{
    QFETCH(int, pieceSize);

    const QByteArray bytes = package();
    PackageVerifier verifier;
    verifier.start({PackageSigning::publicKey("vendor"), moduleKey, version, goodSignature});
    QVERIFY(verifier.isRequired());
    // The step must never be 0, or the loop below would not advance.
    const qsizetype step = pieceSize > 0 ? pieceSize : bytes.size();
    // sliced() requires the range to lie within the data, so qMin shortens the last piece to what
    // is left.
    for (qsizetype offset = 0; offset < bytes.size(); offset += step)
        verifier.addData(QByteArrayView(bytes).sliced(offset, qMin(step, bytes.size() - offset)));
    QCOMPARE(verifier.finish(), QString());
}

void TestPackageSignature::verifierStartsOverAndEnds()
{
    const PackageExpectation expectation{PackageSigning::publicKey("vendor"), moduleKey, version,
                                         goodSignature};
    PackageVerifier verifier;
    // A transfer restarted after some data had arrived: only the new data counts.
    verifier.start(expectation);
    verifier.addData(QByteArray("the first bytes of an abandoned transfer"));
    verifier.start(expectation);
    verifier.addData(package());
    QCOMPARE(verifier.finish(), QString());
    // A finished package is not judged again without a new start.
    QVERIFY(!verifier.finish().isEmpty());

    // Here the signed package arrives whole and is followed by extra bytes. They must spoil the
    // result, since everything given between start() and finish() goes into the digest.
    verifier.start(expectation);
    verifier.addData(package());
    verifier.addData(QByteArray("appended"));
    QVERIFY(verifier.finish().contains("does not hold"));
}

// An empty public key turns checking off: isRequired() is false, and finish() reports no failure
// even though the signature is empty and the data arbitrary. With a key set, an empty signature is
// refused, as the "no signature" row shows.
void TestPackageSignature::verifierWithoutKeyTakesAnything()
{
    PackageVerifier verifier;
    verifier.start({QByteArray(), moduleKey, version, QString()});
    QVERIFY(!verifier.isRequired());
    verifier.addData(QByteArray("anything at all"));
    QCOMPARE(verifier.finish(), QString());
}

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include that follows
// has to stay, because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestPackageSignature)
#include "tst_packagesignature.moc"
