// Any answer the update service (or whatever sits at its address) sends must be read without a
// crash, and what is read must be what a well-formed answer with those values would give.
#include "fuzzsupport.h"

#include "appcast.h"
#include "versioncompare.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

bool sameEntry(const AppcastEntry &a, const AppcastEntry &b)
{
    return a.openUrl == b.openUrl && a.changelog == b.changelog && a.downloadUrl == b.downloadUrl &&
           a.latestVersion == b.latestVersion && a.signature == b.signature;
}

bool isEmpty(const AppcastEntry &e)
{
    return e.openUrl.isEmpty() && e.changelog.isEmpty() && e.downloadUrl.isEmpty() &&
           e.latestVersion.isEmpty() && e.signature.isEmpty();
}

// The answer the service would send to announce exactly these values.
QByteArray announce(const AppcastEntry &e, const QString &platformKey)
{
    QJsonObject platform{{QStringLiteral("open-url"), e.openUrl},
                         {QStringLiteral("changelog"), e.changelog},
                         {QStringLiteral("download-url"), e.downloadUrl},
                         {QStringLiteral("latest-version"), e.latestVersion},
                         {QStringLiteral("signature"), e.signature}};
    QJsonObject updates{{platformKey, platform}};
    return QJsonDocument(QJsonObject{{QStringLiteral("updates"), updates}}).toJson();
}

bool startsWithArray(const QByteArray &body)
{
    for (char c : body) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        return c == '[';
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    return 0;
}

// The input is the body, optionally followed by a zero byte and a platform key of the fuzzer's
// choosing; the body is always also read for the keys the loader and its tests use.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray body = fuzzBytes(data, size);
    QStringList keys{QStringLiteral("windows"), QStringLiteral("winx64"), QString()};
    const qsizetype zero = body.lastIndexOf('\0');
    if (zero >= 0) {
        keys.append(QString::fromUtf8(body.mid(zero + 1)));
        body.truncate(zero);
    }

    const std::optional<AppcastEntry> first = readAppcast(body, keys.first());
    for (const QString &key : keys) {
        const std::optional<AppcastEntry> entry = readAppcast(body, key);
        FUZZ_CHECK(entry.has_value() == first.has_value(),
                   "whether the body is a document cannot depend on the platform key");
        if (!entry)
            continue;
        if (startsWithArray(body))
            FUZZ_CHECK(isEmpty(*entry), "a top-level array carries no values");

        const std::optional<AppcastEntry> again = readAppcast(announce(*entry, key), key);
        FUZZ_CHECK(again && sameEntry(*again, *entry),
                   "the values read must come back unchanged from an answer announcing them");

        // The decision's input: nothing without a version is ever offered.
        if (isNewerVersion(entry->latestVersion, QStringLiteral("0")))
            FUZZ_CHECK(!entry->latestVersion.isEmpty(), "an empty version was found newer");
    }
    return 0;
}
