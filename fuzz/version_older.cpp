// The launcher's own rule ("a is older than b") reads versions from the ledger and the service,
// whatever they hold. It must stay a strict order on any texts, with versions it cannot tell
// apart behaving as equals, or the same two versions could each count as the older one.
#include "fuzzsupport.h"

#include "moduletable.h"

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
    bool older[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            older[i][j] = compareVersion(v[i], v[j]);
    const auto same = [&](int i, int j) {
        return !older[i][j] && !older[j][i];
    };

    for (int i = 0; i < 3; ++i) {
        FUZZ_CHECK(!older[i][i], "a version older than itself: \"%s\"", qPrintable(v[i]));
        for (int j = 0; j < 3; ++j) {
            FUZZ_CHECK(!(older[i][j] && older[j][i]), "each older than the other: \"%s\" \"%s\"",
                       qPrintable(v[i]), qPrintable(v[j]));
            for (int k = 0; k < 3; ++k) {
                FUZZ_CHECK(!(older[i][j] && older[j][k]) || older[i][k],
                           "\"%s\" < \"%s\" < \"%s\" but not the first < the last",
                           qPrintable(v[i]), qPrintable(v[j]), qPrintable(v[k]));
                FUZZ_CHECK(!(same(i, j) && same(j, k)) || same(i, k),
                           "\"%s\" = \"%s\" = \"%s\" but the first and the last differ",
                           qPrintable(v[i]), qPrintable(v[j]), qPrintable(v[k]));
            }
        }
    }
    return 0;
}
