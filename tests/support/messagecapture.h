#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the messages logged while it lives, from any thread: it installs itself as the
// message handler when made and puts back the handler it found when it goes. Captures made
// inside one another's lifetime go in and out in that order, each passing on to the one it
// covers when asked to.
class MessageCapture
{
public:
    enum class PassOn
    {
        No,  // the messages stop here: nothing is printed, QTest::ignoreMessage sees none
        Yes, // every message also reaches the handler that was there before
    };

    // Keeps every message.
    explicit MessageCapture(PassOn passOn = PassOn::No);
    // Keeps only the messages of type `only`.
    explicit MessageCapture(QtMsgType only, PassOn passOn = PassOn::No);
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    // The text of each message kept, in the order logged.
    QStringList lines() const;
    // The same, each after a mark of its type: "D: ", "I: ", "W: ", "C: " or "F: ".
    QStringList typedLines() const;
    void clear();

private:
    struct Message
    {
        QtMsgType type;
        QString text;
    };

    MessageCapture(bool keepsAll, QtMsgType only, PassOn passOn);
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text);

    bool keepsAll;
    QtMsgType only;
    PassOn passOn;
    QList<Message> kept;
    MessageCapture *covered = nullptr;
    QtMessageHandler previous = nullptr;
};
