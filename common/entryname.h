#pragma once

#include <QHash>
#include <QString>

// What is wrong with the name of an entry in a package or delta: the loader refuses a package
// holding such a name before anything is written, and the publishing tool refuses to publish
// one, by the same rules. Names are "/"-separated and relative to the user module folder.
struct EntryNameProblem
{
    enum class Kind
    {
        None,
        Escapes,             // the entry would land outside the folder it is unpacked into
        NotAllowedOnWindows, // Windows cannot write it under this name, or reads it as a device
    };

    Kind kind = Kind::None;
    QString reason; // empty for None

    bool isNone() const { return kind == Kind::None; }
};

// True when Windows opens a device for a file of this name, whatever extension follows it
// ("NUL", "com1.txt", "aux.").
bool isWindowsDeviceName(const QString &component);

// True for the characters a Windows file name cannot hold, apart from the folder separators:
// the control characters and < > : " | ? *.
bool isWindowsReservedCharacter(QChar c);

// Judges one name on every platform the loader runs on, reading it both the Windows and the
// Unix way, so that a package that installs on one installs on the other.
EntryNameProblem entryNameProblem(const QString &entryName);

// The names of one package, seen one after another: Windows does not tell names apart by
// letter case, so two entries (or the folders on their way) spelt alike but for case would
// overwrite each other there.
class EntryNameSet
{
public:
    // Adds `entryName` and its folders; a NotAllowedOnWindows problem naming the earlier
    // spelling when one of them differs from an earlier one only in letter case.
    EntryNameProblem add(const QString &entryName);

private:
    QHash<QString, QString> spellings; // case-folded path -> the path as first seen
};
