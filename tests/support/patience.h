#pragma once

#include <functional>

// How long a test waits for something that is bound to happen: an answer from a loopback
// server, a child process starting, writing or ending, a dialog appearing. Every such wait ends
// as soon as the thing happens, so a long limit costs nothing when the test passes; it has to
// cover the sanitizer build on a busy two-core CI machine, which runs many times slower than an
// ordinary build on a developer's. A test that fails on it has hung. Never a measure of speed.
constexpr int PATIENCE_MS = 120000;

// Keeps serving this process's event loop (a loopback service or a child's signals may live here)
// until `done` holds, so that what it waits for is noticed at once; false when `timeoutMs` passed
// first.
bool serveEventsUntil(const std::function<bool()> &done, int timeoutMs);
