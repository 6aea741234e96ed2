#pragma once

#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QDialog;

// What a message box showed when it was answered.
struct SeenBox
{
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat textFormat = Qt::AutoText;
};

// Answers the modal dialogs the code under test brings up, from a timer, as a person would:
// whatever runs the dialog's own event loop (exec() inside the code under test) is left to run
// it, and the answer comes from within that loop. Only dialogs are answered; a window that is
// merely application-modal is left alone.
class BoxAnswerer : public QObject
{
public:
    // What is done with one dialog. A dialog still open after its step is rejected, so that a
    // step that fails half-way cannot leave the test stuck in the dialog's loop.
    using Step = std::function<void(QDialog *)>;
    // Which dialogs are answered at all.
    using Pick = std::function<bool(QDialog *)>;
    enum class AfterSteps
    {
        Stop,       // further dialogs are left alone
        RepeatLast, // the last step answers every further dialog, until stop()
    };

    // Gives each dialog that `pick` accepts (every dialog, when empty) the next of `steps`.
    explicit BoxAnswerer(QList<Step> steps, AfterSteps after = AfterSteps::Stop, Pick pick = {});
    // Answers every message box that `accept` picks with `answer`, until stop().
    BoxAnswerer(std::function<bool(QMessageBox *)> accept, QMessageBox::StandardButton answer);

    // Clicks the message box's `button`, or the same standard button of the dialog's button box.
    static Step click(QMessageBox::StandardButton button);
    // A pick of the message boxes alone.
    static bool isMessageBox(QDialog *dialog);
    // Types into the dialog's line edits named by the keys of `fields` and presses OK.
    static Step fill(const QHash<QString, QString> &fields);

    void stop();
    // Every step has been given a dialog.
    bool done() const;

    bool answered = false;  // at least one dialog was
    int count = 0;          // dialogs answered, message boxes or not
    SeenBox seen;           // the first message box answered
    QList<SeenBox> seenAll; // every message box answered, in order

private:
    void poll();

    QList<Step> steps;
    int next = 0;
    AfterSteps after;
    Pick pick;
    QTimer timer;
    // Dialogs whose step is running: a step may wait, and the timer fires again meanwhile.
    QList<QPointer<QDialog>> answering;
};
