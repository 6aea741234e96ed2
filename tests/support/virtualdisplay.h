#pragma once

#include <QHash>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

// An X display of the test's own (Xvfb on a free display number drawn at random, so that
// suites running side by side never meet) on which a loader shows its real windows, and a hand that
// presses Enter in every visible window with a given title there: in the update prompt that
// answers Yes, its default button. It can also answer window after window with keys in turn:
// Escape answers an update prompt No. On Windows it is the desktop the test runs on (under Wine
// the stage's virtual desktop on its Xvfb), the loader shows its windows there through Qt's
// Windows platform, and the keys are handed to the windows through their message queues.
class VirtualDisplay : public QObject
{
    Q_OBJECT
public:
    explicit VirtualDisplay(QObject *parent = nullptr);
    ~VirtualDisplay() override;

    // Whether this machine has Xvfb and xdotool; on Windows, always.
    static bool available();

    // Starts the server and waits until it accepts programs. False when it did not come up.
    bool start();
    // ":N" once started.
    QString name() const { return display; }
    bool isRunning() const;

    // What a program needs to show its windows here (merged over the fixture's environment).
    QHash<QString, QString> environment() const;

    // From now on, and until stopPressing(), presses Enter a few times a second in every visible
    // window whose whole title is `title`.
    void pressEnterIn(const QString &title);
    // The same, pressing `keys` (xdotool's names) in turn: the first window with the title that
    // appears gets the first key whenever it is pressed, the next one the next key, and so on;
    // windows after the last key get the last.
    void answerInTurn(const QString &title, const QStringList &keys);
    void stopPressing();
    // How many presses went to a window since start().
    int presses() const { return pressCount; }

private:
    bool startOn(int number);
    void pressOnce();

    QProcess server;
    QProcess hand;
    QTimer pressTimer;
    QString display;
    QString windowTitle;
    QStringList keysInTurn;
    // The key each window has been given, by window id.
    QHash<QString, QString> keyOfWindow;
    int pressCount = 0;
};
