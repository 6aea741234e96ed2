#pragma once

#include <QString>

// How an operation that can fail went: done, or not done and why, in words a support reader
// can follow. It tests as a bool, so that a caller that only needs to know whether reads as
// `if (!record(...))`; one that reports the failure takes `reason`.
struct Attempt
{
    bool done = false;
    QString reason; // why it was not done; empty when it was

    static Attempt success() { return {true, QString()}; }
    static Attempt failure(const QString &why) { return {false, why}; }
    explicit operator bool() const { return done; }
};
