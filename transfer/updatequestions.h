#pragma once

class QString;

// What an update check asks the user, and the notice it may show. The loader answers through
// message boxes; a check without a window answers otherwise.
class UpdateQuestions
{
public:
    virtual ~UpdateQuestions() = default;

    // Whether the user takes `latestVersion` of `moduleName` now. `mandatory`: a No ends the
    // application.
    virtual bool askToUpdate(const QString &moduleName, const QString &latestVersion,
                             const QString &changelog, bool mandatory) = 0;
    // Tells the user that `moduleName` is up to date.
    virtual void showNoUpdateNotice(const QString &moduleName) = 0;
};
