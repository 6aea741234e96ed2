#pragma once

#include <QString>

// How one of the pipeline's own steps went: done, or not done with the reason in English. The
// caller logs a failure once.
struct StepResult
{
    QString failure;

    bool succeeded() const { return failure.isEmpty(); }
    static StepResult done() { return {}; }
    static StepResult failed(const QString &reason) { return {reason}; }
};
