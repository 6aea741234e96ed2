// The download server names the package file. Whatever its Content-Disposition says, the name
// kept must be a plain file name, so that the partial and the final file both land inside the
// download folder, here and on Windows, where the loader's users run it.
#include "fuzzsupport.h"

#include "packagefilename.h"

#include <QDir>
#include <QRegularExpression>
#include <QString>

namespace {

const QString FOLDER = QStringLiteral("/home/user/Downloads");

bool staysInside(const QString &name)
{
    return QDir::cleanPath(QDir(FOLDER).filePath(name)).startsWith(FOLDER + QLatin1Char('/'));
}

// Windows drops trailing dots and spaces from a name, reads "X:" as a drive and a colon after
// a name as a stream, and opens a device for its reserved names whatever extension follows.
QString windowsReadingProblem(const QString &name)
{
    QString trimmed = name;
    while (trimmed.endsWith(QLatin1Char('.')) || trimmed.endsWith(QLatin1Char(' ')))
        trimmed.chop(1);
    if (trimmed.isEmpty() || trimmed == QLatin1String(".") || trimmed == QLatin1String(".."))
        return QStringLiteral("reads as the folder itself or its parent");
    if (name.contains(QLatin1Char(':')))
        return QStringLiteral("reads as a drive or a stream");
    static const QRegularExpression device(
        QStringLiteral(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    if (device.match(trimmed).hasMatch())
        return QStringLiteral("reads as a device");
    return QString();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    dropQtMessages();
    return 0;
}

static void checkBareName(const QString &name)
{
    if (name.isEmpty())
        return;
    FUZZ_CHECK(!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')),
               "a name with a folder part: \"%s\"", qPrintable(name));
    FUZZ_CHECK(name != QLatin1String(".") && name != QLatin1String(".."),
               "a name that is a folder: \"%s\"", qPrintable(name));
    // The file system ends a name at a zero character: the file written would not be the
    // file reported.
    FUZZ_CHECK(!name.contains(QChar(0)), "a name with a zero character");
    FUZZ_CHECK(staysInside(name) && staysInside(name + QStringLiteral(".part")),
               "a name that leaves the folder: \"%s\"", qPrintable(name));
    const QString problem = windowsReadingProblem(name);
    FUZZ_CHECK(problem.isEmpty(), "on Windows \"%s\" %s", qPrintable(name), qPrintable(problem));
}

// The input is the raw header value; read as text, it is also the end of a download address,
// whose last part names the package before any header does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    checkBareName(PackageFileName::fromContentDisposition(bytes));
    checkBareName(PackageFileName::bareName(QString::fromUtf8(bytes)));
    return 0;
}
