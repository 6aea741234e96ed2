#pragma once

#include <QByteArray>
#include <QString>

// Makes `home` the user's home as the loader's documents folder sees it, for as long as this
// lives: the loader keeps its user folder in `home`/Documents/Tolvar then. On Linux that is the
// process's HOME. Windows takes the documents folder from the user's known folders, not from
// the environment, so there the user's Documents folder is redirected to `home`/Documents (which
// need not exist, or may even be a file) and put back when this ends; only the documents folder
// moves there, the other folders stay.
class TestHome
{
public:
    explicit TestHome(const QString &home);
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    // Empty when the home is in place; otherwise why it is not.
    QString failure() const { return error; }

private:
    QString error;
#ifdef Q_OS_WIN
    QString previousDocuments;
    unsigned long previousType = 0; // none: there was no value to put back
    bool moved = false;
#else
    QByteArray previousHome;
    bool hadHome = false;
#endif
};
