// The manifest of a downloaded delta package decides which files the loader checks, writes
// and removes. Whatever it says must be read without a crash; a manifest that is taken must
// name only paths inside its module's folder, and must read back the same once written out.
#include "fuzzsupport.h"

#include "deltamanifest.h"

namespace {

bool sameManifest(const DeltaManifest &a, const DeltaManifest &b)
{
    if (a.key != b.key || a.from != b.from || a.version != b.version || a.folders != b.folders ||
        a.removed != b.removed || a.base.size() != b.base.size() ||
        a.files.size() != b.files.size())
        return false;
    for (qsizetype i = 0; i < a.base.size(); ++i) {
        if (a.base.at(i).path != b.base.at(i).path || a.base.at(i).sha256 != b.base.at(i).sha256)
            return false;
    }
    for (qsizetype i = 0; i < a.files.size(); ++i) {
        const DeltaProducedFile &x = a.files.at(i);
        const DeltaProducedFile &y = b.files.at(i);
        if (x.path != y.path || x.sha256 != y.sha256 || x.size != y.size || x.mode != y.mode ||
            x.entry != y.entry || x.patch != y.patch)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const std::optional<DeltaManifest> manifest =
        DeltaManifest::fromJson(fuzzBytes(data, size), &error);
    if (!manifest) {
        FUZZ_CHECK(!error.isEmpty(), "a refused manifest gives no reason");
        return 0;
    }
    QStringList paths = manifest->folders + manifest->removed;
    for (const DeltaBaseFile &file : manifest->base)
        paths << file.path;
    for (const DeltaProducedFile &file : manifest->files) {
        paths << file.path;
        FUZZ_CHECK(file.sha256.size() == 32, "a produced file's digest is not 32 bytes");
    }
    for (const QString &path : paths) {
        FUZZ_CHECK(DeltaFormat::pathProblem(manifest->key, path).isEmpty(),
                   "the path \"%s\" was taken", qPrintable(path));
    }
    QString again;
    const std::optional<DeltaManifest> reread = DeltaManifest::fromJson(manifest->toJson(), &again);
    FUZZ_CHECK(reread && sameManifest(*manifest, *reread), "the manifest does not read back: %s",
               qPrintable(again));
    return 0;
}
