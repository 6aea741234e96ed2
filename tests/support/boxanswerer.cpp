#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

BoxAnswerer::BoxAnswerer(QList<Step> steps, AfterSteps after, Pick pick)
    : steps(std::move(steps))
    , after(after)
    , pick(std::move(pick))
{
    connect(&timer, &QTimer::timeout, this, &BoxAnswerer::poll);
    if (!this->steps.isEmpty())
        timer.start(20);
}

BoxAnswerer::BoxAnswerer(std::function<bool(QMessageBox *)> accept,
                         QMessageBox::StandardButton answer)
    : BoxAnswerer({click(answer)}, AfterSteps::RepeatLast, [accept](QDialog *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        return box && accept(box);
    })
{}

BoxAnswerer::Step BoxAnswerer::click(QMessageBox::StandardButton button)
{
    return [button](QDialog *dialog) {
        QAbstractButton *target = nullptr;
        if (auto *box = qobject_cast<QMessageBox *>(dialog))
            target = box->button(button);
        else if (auto *buttons = dialog->findChild<QDialogButtonBox *>())
            // The two enumerations give the same standard button the same value.
            target = buttons->button(QDialogButtonBox::StandardButton(button));
        if (target)
            target->click();
    };
}

bool BoxAnswerer::isMessageBox(QDialog *dialog)
{
    return qobject_cast<QMessageBox *>(dialog) != nullptr;
}

BoxAnswerer::Step BoxAnswerer::fill(const QHash<QString, QString> &fields)
{
    return [fields](QDialog *dialog) {
        for (auto field = fields.cbegin(); field != fields.cend(); ++field) {
            if (auto *edit = dialog->findChild<QLineEdit *>(field.key()))
                edit->setText(field.value());
        }
        click(QMessageBox::Ok)(dialog);
    };
}

void BoxAnswerer::stop()
{
    timer.stop();
}

bool BoxAnswerer::done() const
{
    return next >= steps.size();
}

void BoxAnswerer::poll()
{
    auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible() || answering.contains(dialog) || (pick && !pick(dialog)))
        return;
    if (done() && after == AfterSteps::Stop)
        return;
    const Step step = steps.at(qMin(next, steps.size() - 1));
    ++next;
    if (done() && after == AfterSteps::Stop)
        timer.stop();

    ++count;
    answered = true;
    if (auto *box = qobject_cast<QMessageBox *>(dialog)) {
        const SeenBox now{box->windowTitle(),
                          box->text(),
                          box->informativeText(),
                          box->standardButtons(),
                          box->standardButton(box->defaultButton()),
                          box->icon(),
                          box->textFormat()};
        if (seenAll.isEmpty())
            seen = now;
        seenAll.append(now);
    }

    const QPointer<QDialog> guard(dialog);
    answering.append(guard);
    step(dialog);
    answering.removeIf(
        [&guard](const QPointer<QDialog> &other) { return other.isNull() || other == guard; });
    if (guard && guard->isVisible())
        guard->reject();
}
