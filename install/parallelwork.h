#pragma once

#include <functional>

// The install's one pool of threads, for work that is split into runs that touch different
// files (unpacking entries, renaming staged files): at most this many runs at once.
constexpr int MAX_PARALLEL_RUNS = 8;

// Calls `run(0)` .. `run(runs - 1)` at the same time, the first on the calling thread and the
// others on the pool, and returns once all of them have returned. More runs than the pool has
// threads wait for a free one.
void runInParallel(int runs, const std::function<void(int)> &run);
