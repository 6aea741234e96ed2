#pragma once

#include <QString>

#include <functional>

// What the start-up sequence and the module pipeline ask or tell the user themselves (the
// update checker's prompts are its own). The launcher window answers through message boxes;
// anything else that runs a pipeline may answer without one.
class PipelinePrompts
{
public:
    virtual ~PipelinePrompts() = default;

    // The start-failure question: true to try once more, false to leave things as they are.
    // Asked inside the start-up sequence, which waits for the answer.
    virtual bool askRetryAfterFailedStarts(const QString &title, const QString &question) = 0;
    // The application could not be started; `message` is rich text, one reason a line. Returns
    // at once; `answered` runs once, when the user has read it.
    virtual void tellLaunchFailed(const QString &title, const QString &message,
                                  std::function<void()> answered) = 0;
};
