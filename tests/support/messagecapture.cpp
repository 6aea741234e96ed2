#include "messagecapture.h"

#include <QMutex>
#include <QMutexLocker>

namespace {

// Guards the innermost capture and what every capture keeps: messages come from any thread.
QMutex &lock()
{
    static QMutex mutex;
    return mutex;
}

MessageCapture *innermost = nullptr;

} // namespace

MessageCapture::MessageCapture(PassOn passOn)
    : MessageCapture(true, QtDebugMsg, passOn)
{}

MessageCapture::MessageCapture(QtMsgType only, PassOn passOn)
    : MessageCapture(false, only, passOn)
{}

MessageCapture::MessageCapture(bool keepsAll, QtMsgType only, PassOn passOn)
    : keepsAll(keepsAll)
    , only(only)
    , passOn(passOn)
{
    QMutexLocker locked(&lock());
    covered = innermost;
    innermost = this;
    previous = qInstallMessageHandler(&MessageCapture::handle);
}

MessageCapture::~MessageCapture()
{
    QMutexLocker locked(&lock());
    qInstallMessageHandler(previous);
    innermost = covered;
}

QStringList MessageCapture::lines() const
{
    QMutexLocker locked(&lock());
    QStringList texts;
    for (const Message &message : kept)
        texts.append(message.text);
    return texts;
}

QStringList MessageCapture::typedLines() const
{
    QMutexLocker locked(&lock());
    QStringList texts;
    for (const Message &message : kept) {
        const char *mark = "D: ";
        switch (message.type) {
        case QtDebugMsg:
            break;
        case QtInfoMsg:
            mark = "I: ";
            break;
        case QtWarningMsg:
            mark = "W: ";
            break;
        case QtCriticalMsg:
            mark = "C: ";
            break;
        case QtFatalMsg:
            mark = "F: ";
            break;
        }
        texts.append(QLatin1String(mark) + message.text);
    }
    return texts;
}

void MessageCapture::clear()
{
    QMutexLocker locked(&lock());
    kept.clear();
}

void MessageCapture::handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QtMessageHandler outer = nullptr;
    {
        QMutexLocker locked(&lock());
        for (MessageCapture *capture = innermost; capture;) {
            if (capture->keepsAll || capture->only == type)
                capture->kept.append({type, text});
            if (capture->passOn == PassOn::No)
                break;
            if (capture->previous != &MessageCapture::handle) {
                outer = capture->previous;
                break;
            }
            capture = capture->covered;
        }
    }
    // Outside the lock: the outer handler may log in turn, or end the process on a fatal one.
    if (outer)
        outer(type, context, text);
}
