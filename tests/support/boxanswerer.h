/*
 * Looks every 20 ms for an active modal message box, records what it shows and clicks the chosen
 * button. This works while a test is blocked in a box's exec(), because that call runs an event
 * loop which still fires the timer. The texts are copied before the click, since the click may
 * close the box.
 */
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

struct SeenBox
{
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::StandardButtons buttons;
};

// Answers every message box that `accept` picks, from a timer, as a person would.
class BoxAnswerer : public QObject
{
public:
    BoxAnswerer(std::function<bool(QMessageBox *)> accept, QMessageBox::StandardButton answer)
        : accept(std::move(accept))
        , answer(answer)
    {
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start(20);
    }
    bool answered = false;
    SeenBox seen; // the first one
    QList<SeenBox> seenAll;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == lastAnswered || !accept(box))
            return;
        lastAnswered = box;
        const SeenBox now{box->windowTitle(), box->text(), box->informativeText(),
                          box->standardButtons()};
        if (!answered)
            seen = now;
        answered = true;
        seenAll.append(now);
        box->button(answer)->click();
    }
    std::function<bool(QMessageBox *)> accept;
    QMessageBox::StandardButton answer;
    QTimer timer;
    // Keeps a box that is still closing from being answered twice; becomes null once that box is
    // destroyed, so a later box at the same address still counts as new.
    QPointer<QMessageBox> lastAnswered;
};
