#pragma once

#include <QHash>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

// An X display of the test's own (Xvfb on a free display number drawn at random, so that
// suites running side by side never meet) on which a loader shows its real windows, and a hand that
// presses Enter in every visible window with a given title there: in the update prompt that
// answers Yes, its default button.
class VirtualDisplay : public QObject
{
    Q_OBJECT
public:
    explicit VirtualDisplay(QObject *parent = nullptr);
    ~VirtualDisplay() override;

    // Whether this machine has Xvfb and xdotool.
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
    int pressCount = 0;
};
