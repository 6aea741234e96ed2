#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>

struct SeenBox
{
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::StandardButtons buttons;
};

// Answers the first message box that `accept` picks, from a timer, as a person would.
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
    SeenBox seen;

private:
    void poll()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (answered || !box || !accept(box))
            return;
        answered = true;
        seen = {box->windowTitle(), box->text(), box->informativeText(), box->standardButtons()};
        box->button(answer)->click();
    }
    std::function<bool(QMessageBox *)> accept;
    QMessageBox::StandardButton answer;
    QTimer timer;
};
