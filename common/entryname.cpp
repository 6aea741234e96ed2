#include "entryname.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QString NOT_ALLOWED_ON_WINDOWS = QStringLiteral("name not allowed on Windows: ");
// Characters a Windows file name cannot hold; "\" and "/" separate its folders instead.
const QString RESERVED_CHARACTERS = QStringLiteral("<>:\"|?*");

EntryNameProblem escapes(const QString &reason)
{
    return {EntryNameProblem::Kind::Escapes, reason};
}

EntryNameProblem notAllowedOnWindows(const QString &why)
{
    return {EntryNameProblem::Kind::NotAllowedOnWindows, NOT_ALLOWED_ON_WINDOWS + why};
}

bool isDriveLetterPath(const QString &name)
{
    return name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter() &&
           name.at(0).unicode() < 0x80;
}

// Windows drops trailing dots and spaces from a path component, so ".. " or "..." can
// reach the parent folder there even though they are ordinary names on Unix.
bool isDotsOnlyComponent(const QString &component)
{
    if (component.isEmpty() || component == QLatin1String("."))
        return false;
    for (const QChar c : component) {
        if (c != QLatin1Char('.') && c != QLatin1Char(' '))
            return false;
    }
    return component.contains(QLatin1String(".."));
}

// Why Windows would not write `component` under its own name; empty when it would.
QString windowsComponentProblem(const QString &component)
{
    if (isWindowsDeviceName(component))
        return QStringLiteral("\"%1\" is a device name").arg(component);
    for (const QChar c : component) {
        if (c.unicode() < 0x20)
            return QStringLiteral("\"%1\" holds the control character U+%2")
                .arg(component)
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
        if (isWindowsReservedCharacter(c))
            return QStringLiteral("\"%1\" holds the character %2").arg(component, c);
    }
    // "." is the folder itself and stays as it is; any other name loses its trailing dots and
    // spaces there, so the file written would not be the file named.
    if (component != QLatin1String(".") &&
        (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' '))))
        return QStringLiteral("\"%1\" ends with a dot or a space").arg(component);
    return QString();
}

} // namespace

bool isWindowsDeviceName(const QString &component)
{
    // Writing to one of these names on Windows reaches a device, not a file in the folder.
    static const QRegularExpression deviceName(
        QStringLiteral("^(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[1-9\\x{00B9}\\x{00B2}\\x{00B3}]|"
                       "LPT[1-9\\x{00B9}\\x{00B2}\\x{00B3}])[ .]*(\\..*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    return deviceName.match(component).hasMatch();
}

bool isWindowsReservedCharacter(QChar c)
{
    return c.unicode() < 0x20 || RESERVED_CHARACTERS.contains(c);
}

EntryNameProblem entryNameProblem(const QString &entryName)
{
    if (entryName.startsWith(QLatin1Char('/')))
        return escapes(QStringLiteral("绝对路径"));
    if (isDriveLetterPath(entryName))
        return escapes(QStringLiteral("带盘符的路径"));
    // A separator on Windows: "a\..\..\b" climbs out there, and "a\b" is a folder and a file.
    if (entryName.contains(QLatin1Char('\\')))
        return notAllowedOnWindows(
            QStringLiteral("it holds a backslash, a folder separator there"));
    const QStringList components = entryName.split(QLatin1Char('/'));
    for (const QString &component : components) {
        if (component == QLatin1String(".."))
            return escapes(QStringLiteral("路径含有上级目录 \"..\""));
        if (isDotsOnlyComponent(component))
            return escapes(QStringLiteral("路径段只由点和空格组成，Windows 会把它当作上级目录"));
    }
    for (const QString &component : components) {
        const QString problem = windowsComponentProblem(component);
        if (!problem.isEmpty())
            return notAllowedOnWindows(problem);
    }
    return {};
}

EntryNameProblem EntryNameSet::add(const QString &entryName)
{
    QString path;
    for (const QString &component : entryName.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String("."))
            continue;
        if (!path.isEmpty())
            path += QLatin1Char('/');
        path += component;
        const QString folded = path.toCaseFolded();
        const auto seen = spellings.constFind(folded);
        if (seen == spellings.constEnd())
            spellings.insert(folded, path);
        else if (*seen != path)
            return notAllowedOnWindows(QStringLiteral("\"%1\" differs from \"%2\" only in letter "
                                                      "case, and Windows takes them for one name")
                                           .arg(path, *seen));
    }
    return {};
}
