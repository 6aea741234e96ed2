// The checker's rule decides whether a module is offered at all. Whatever the service or the
// ledger holds, "newer" must stay an order: a pair of versions must never each be newer than
// the other, or the loader could offer the same package on every run.
#include "fuzzsupport.h"

#include "versioncompare.h"

#include <QString>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    return 0;
}

// Three version texts, one per line (the third takes the rest of the input).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QList<QByteArray> parts = splitFuzzInput(data, size, 3);
    const QString v[3] = {QString::fromUtf8(parts[0]), QString::fromUtf8(parts[1]),
                          QString::fromUtf8(parts[2])};
    bool newer[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            newer[i][j] = isNewerVersion(v[i], v[j]);

    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(!newer[i][i], "a version newer than itself: \"%s\"", qPrintable(v[i]));
        for (int j = 0; j < 3; ++j) {
            FUZZ_CHECK(!(newer[i][j] && newer[j][i]), "each newer than the other: \"%s\" \"%s\"",
                       qPrintable(v[i]), qPrintable(v[j]));
            for (int k = 0; k < 3; ++k)
                FUZZ_CHECK(!(newer[i][j] && newer[j][k]) || newer[i][k],
                           "\"%s\" > \"%s\" > \"%s\" but not the first > the last",
                           qPrintable(v[i]), qPrintable(v[j]), qPrintable(v[k]));
        }
    }
    return 0;
}
