// The ledger lies in the user's folder, where anything can happen to it: an editor, a crash
// mid-write, another program. Whatever it holds, reading it may only ever change versions, and
// what the loader then writes back must read back as the same versions.
#include "fuzzsupport.h"

#include "moduletable.h"

#include <QString>

namespace {

const QString BASE = QStringLiteral("https://update.example");

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const UpdateTaskList initial = buildModuleTable(BASE);
    UpdateTaskList tasks = initial;
    applyLedger(tasks, text);

    FUZZ_CHECK(tasks.size() == initial.size(), "the ledger changed the number of modules");
    for (qsizetype i = 0; i < tasks.size(); ++i) {
        const UpdateTask &row = tasks.at(i);
        const UpdateTask &was = initial.at(i);
        FUZZ_CHECK(row.id == was.id && row.url == was.url && row.name == was.name &&
                       row.flag == was.flag,
                   "row %d changed more than its version", int(i));
        if (row.version == was.version)
            continue;
        // Only the first line is never read; a text without a second line changes nothing.
        FUZZ_CHECK(hasLineBreak(text), "a one-line ledger changed %s", qPrintable(row.id));
        FUZZ_CHECK(!hasLineBreak(row.version) && !row.version.contains(QLatin1Char(',')),
                   "a version of %s holds a separator", qPrintable(row.id));
        FUZZ_CHECK(text.contains(row.id + QLatin1Char(',') + row.version),
                   "%s got a version the ledger does not give it", qPrintable(row.id));
    }

    // What the loader writes at the end of this run is what the next run reads.
    UpdateTaskList next = buildModuleTable(BASE);
    applyLedger(next, ledgerText(tasks));
    for (qsizetype i = 0; i < next.size(); ++i) {
        const QString expected =
            next.at(i).id == QLatin1String("loader") ? initial.at(i).version : tasks.at(i).version;
        FUZZ_CHECK(next.at(i).version == expected, "%s reads back as \"%s\", was written as \"%s\"",
                   qPrintable(next.at(i).id), qPrintable(next.at(i).version),
                   qPrintable(tasks.at(i).version));
    }
    return 0;
}
