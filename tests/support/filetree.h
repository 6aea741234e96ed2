#pragma once

#include <QMap>
#include <QString>

// Folder helpers for tests that prepare trees of files and check what an operation left.
namespace FileTree {

// Copies the folder `from` into `to` (created if missing), files with their permissions.
// Symbolic links are recreated as links. Returns false on the first failure.
bool copy(const QString &from, const QString &to);

// Everything below `root`, hidden entries included, as relative path -> description
// (kind, permissions, and for files a hash of the content; for links, junctions included, the
// target). Two equal snapshots mean nothing was added, removed, changed or re-permissioned.
QMap<QString, QString> snapshot(const QString &root);

// Makes `link` a link to `target`, as a user's program plants one: a symbolic link on Linux;
// on Windows a symbolic link, or for a folder a junction when the user may not make symbolic
// links (QFile::link would make a shortcut there, a plain file that nothing follows). False
// when no link stands at `link` afterwards.
bool plantLink(const QString &target, const QString &link);

// Whether plantLink failed in the test row that runs now. QSKIP ends only the function it is
// in: a row that plants its link in a helper (a table's lambda) asks this afterwards.
bool rowLacksLink();

// Why a row that needs a link skips where plantLink cannot make one: Wine 8's
// CreateSymbolicLinkW reports success without making anything, and its file systems take no
// junction; Windows makes a symbolic link to a file only in developer mode or for an
// administrator.
inline constexpr char NO_LINKS_HERE[] =
    "no link can be made here (Wine 8: CreateSymbolicLinkW is a stub and junctions are refused; "
    "Windows: file links need developer mode)";

} // namespace FileTree

// Plants a link the row needs. Where Windows makes none (see NO_LINKS_HERE) the row cannot
// show anything and skips; elsewhere a link that cannot be planted fails the row.
#ifdef Q_OS_WIN
#define PLANT_LINK_OR_SKIP(target, link)                                                           \
    do {                                                                                           \
        if (!FileTree::plantLink((target), (link)))                                                \
            QSKIP(FileTree::NO_LINKS_HERE);                                                        \
    } while (false)
#else
#define PLANT_LINK_OR_SKIP(target, link) QVERIFY(FileTree::plantLink((target), (link)))
#endif
