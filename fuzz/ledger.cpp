// The ledger lies in the user's folder, where anything can happen to it: an editor, a crash
// mid-write, another program. Whatever it holds, reading it may only ever change versions, and
// what the loader then writes back must read back as the same versions. Both go through the
// real file: the input is written as the ledger file and read the way start-up reads it.
#include "fuzzsupport.h"

#include "fileutils.h"
#include "moduletable.h"

#include <QFile>
#include <QString>
#include <QStringDecoder>
#include <QTemporaryDir>

namespace {

const QString BASE = QStringLiteral("https://update.example");

QString ledgerPath()
{
    static QTemporaryDir *folder = new QTemporaryDir;
    if (!folder->isValid())
        qFatal("cannot create a temporary folder: %s", qPrintable(folder->errorString()));
    return folder->filePath(QString::fromLatin1(LEDGER_FILE_NAME));
}

bool startsWithByteOrderMark(const QByteArray &bytes)
{
    return bytes.startsWith("\xEF\xBB\xBF") || bytes.startsWith("\xFF\xFE") ||
           bytes.startsWith("\xFE\xFF") || bytes.startsWith(QByteArray("\0\0\xFE\xFF", 4));
}

bool isValidUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return !decoder.hasError();
}

QStringList versions(const UpdateTaskList &tasks)
{
    QStringList list;
    for (const UpdateTask &task : tasks)
        list.append(task.version);
    return list;
}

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
    const QByteArray bytes = fuzzBytes(data, size);
    {
        QFile file(ledgerPath());
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }
    const QString text = readTextFileToString(ledgerPath());
    const UpdateTaskList initial = buildModuleTable(BASE);
    UpdateTaskList tasks = initial;
    applyLedger(tasks, text);

    // Valid UTF-8 without a byte-order mark must not change its lines on the way from the disk:
    // the versions are those its bytes give as text. (Invalid bytes are left out: how many
    // replacement characters a cut-off sequence at the end gives is the decoder's own matter.)
    if (!startsWithByteOrderMark(bytes) && isValidUtf8(bytes)) {
        UpdateTaskList fromBytes = initial;
        applyLedger(fromBytes, QString::fromUtf8(bytes));
        FUZZ_CHECK(versions(tasks) == versions(fromBytes),
                   "the file gives other versions than its text: \"%s\" against \"%s\"",
                   qPrintable(versions(tasks).join(QLatin1Char('|'))),
                   qPrintable(versions(fromBytes).join(QLatin1Char('|'))));
    }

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
    FUZZ_CHECK(saveTextFile(ledgerPath(), ledgerText(tasks)), "the ledger could not be written");
    UpdateTaskList next = buildModuleTable(BASE);
    applyLedger(next, readTextFileToString(ledgerPath()));
    for (qsizetype i = 0; i < next.size(); ++i) {
        const QString expected =
            next.at(i).id == QLatin1String("loader") ? initial.at(i).version : tasks.at(i).version;
        FUZZ_CHECK(next.at(i).version == expected, "%s reads back as \"%s\", was written as \"%s\"",
                   qPrintable(next.at(i).id), qPrintable(next.at(i).version),
                   qPrintable(tasks.at(i).version));
    }
    return 0;
}
