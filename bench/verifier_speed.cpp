// What checking a package costs beyond its transfer: the SHA-256 digest the download window
// keeps while writing, over 1 GiB fed in the window's 4 MiB pieces, beside Qt's own SHA-256
// for comparison. Prints MB/s for each; the signature check itself is done once per package.
#include "packageverifier.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QTextStream>

namespace {

constexpr qint64 total = qint64(1) << 30;
constexpr qsizetype piece = 4 << 20;

void report(const char *what, qint64 ms)
{
    QTextStream(stdout) << what << ": " << ms << " ms for 1 GiB, "
                        << (ms > 0 ? total / 1000 / ms : 0) << " MB/s\n";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QByteArray block(piece, Qt::Uninitialized);
    for (qsizetype i = 0; i < block.size(); ++i)
        block[i] = char(i * 7 + i / 251);

    PackageVerifier verifier;
    // Any well-formed key will do: the cost measured is the digest, and the check refuses.
    verifier.start(
        {QByteArray(32, 'k').toBase64(), QStringLiteral("core"), QStringLiteral("1.0"), QString()});
    QElapsedTimer clock;
    clock.start();
    for (qint64 done = 0; done < total; done += piece)
        verifier.addData(block);
    verifier.finish();
    report("package verifier (OpenSSL SHA-256)", clock.elapsed());

    QCryptographicHash qtDigest(QCryptographicHash::Sha256);
    clock.restart();
    for (qint64 done = 0; done < total; done += piece)
        qtDigest.addData(block);
    qtDigest.result();
    report("QCryptographicHash SHA-256", clock.elapsed());
    return 0;
}
