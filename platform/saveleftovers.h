#pragma once

#include <QString>

// A save through QSaveFile that a kill cuts short leaves its temporary file beside the target:
// the target's name, a dot and six random characters. Nothing else makes such names next to the
// loader's own records, so the loader clears them wherever it is about to write one of those.
namespace SaveLeftovers {

// Removes the leftovers of interrupted saves of `path` (never `path` itself).
void remove(const QString &path);

} // namespace SaveLeftovers
