#include "virtualdisplay.h"

#include "sanitizerenvironment.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>

#ifdef Q_OS_WIN
#include <windows.h>

#include <string>
#endif

namespace {

constexpr int SERVER_START_MS = 20000;
constexpr int START_ATTEMPTS = 20;
constexpr int FIRST_DISPLAY = 1000;
constexpr int LAST_DISPLAY = 30000;
constexpr int PRESS_INTERVAL_MS = 200;

// $1: the title's pattern; $2: the key for a window not pressed before; then "WINDOW=KEY" for
// each window that has its key. Focus first: the display has no window manager that would
// give the new window the keyboard. Prints "WINDOW=KEY" for each press that reached a window.
const char PRESS_SCRIPT[] =
    "title=\"$1\"; next=\"$2\"; shift 2\n"
    "for w in $(xdotool search --onlyvisible --name \"$title\" 2>/dev/null); do\n"
    "  key=\"$next\"\n"
    "  for given in \"$@\"; do [ \"${given%%=*}\" = \"$w\" ] && key=\"${given#*=}\"; done\n"
    "  xdotool windowfocus --sync \"$w\" key --clearmodifiers \"$key\" 2>/dev/null &&\n"
    "    echo \"$w=$key\"\n"
    "done\n"
    "exit 0\n";

} // namespace

#ifdef Q_OS_WIN
namespace {

// Every display of this process is the one desktop: only the one started last (and not yet
// gone) answers windows there, as only the windows on a display of its own reach a hand
// elsewhere.
QList<const VirtualDisplay *> &startedDisplays()
{
    static QList<const VirtualDisplay *> displays;
    return displays;
}

} // namespace
#endif

VirtualDisplay::VirtualDisplay(QObject *parent)
    : QObject(parent)
{
    pressTimer.setInterval(PRESS_INTERVAL_MS);
    connect(&pressTimer, &QTimer::timeout, this, &VirtualDisplay::pressOnce);
    connect(&hand, &QProcess::finished, this, [this] {
        const QStringList pressed = QString::fromLatin1(hand.readAllStandardOutput())
                                        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        pressCount += int(pressed.size());
        // A window keeps the key it got first: the next new one gets the next key.
        for (const QString &press : pressed) {
            const QString window = press.section(QLatin1Char('='), 0, 0);
            if (!keyOfWindow.contains(window))
                keyOfWindow.insert(window, press.section(QLatin1Char('='), 1));
        }
    });
}

VirtualDisplay::~VirtualDisplay()
{
#ifdef Q_OS_WIN
    startedDisplays().removeAll(this);
#endif
    stopPressing();
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        if (!server.waitForFinished(5000)) {
            server.kill();
            server.waitForFinished(5000);
        }
    }
}

bool VirtualDisplay::isRunning() const
{
#ifdef Q_OS_WIN
    return !display.isEmpty();
#else
    return server.state() == QProcess::Running;
#endif
}

bool VirtualDisplay::available()
{
#ifdef Q_OS_WIN
    return true;
#else
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() &&
           !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
#endif
}

bool VirtualDisplay::start()
{
#ifdef Q_OS_WIN
    display = QStringLiteral("desktop");
    startedDisplays().append(this);
    return true;
#endif
    // A number far above those that Xvfb's own search (from 0) and xvfb-run's (from 99) hand
    // out, drawn afresh when another server has it.
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        const int number = QRandomGenerator::global()->bounded(FIRST_DISPLAY, LAST_DISPLAY);
        if (startOn(number)) {
            display = QLatin1Char(':') + QString::number(number);
            return true;
        }
    }
    return false;
}

bool VirtualDisplay::startOn(int number)
{
    // The server writes the display's number to the descriptor it is given once it accepts
    // programs. It keeps its state when the last program leaves (a killed loader often is the
    // last): a reset there would turn away the next loader that connects at that moment.
    server.setStandardErrorFile(QProcess::nullDevice());
    server.start(QStringLiteral("Xvfb"),
                 {QLatin1Char(':') + QString::number(number), QStringLiteral("-displayfd"),
                  QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                  QStringLiteral("-noreset")});
    if (!server.waitForStarted(SERVER_START_MS))
        return false;
    QByteArray said;
    const QDeadlineTimer deadline(SERVER_START_MS);
    while (!said.contains('\n') && !deadline.hasExpired() && server.state() == QProcess::Running) {
        server.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        said += server.readAllStandardOutput();
    }
    if (said.trimmed() == QByteArray::number(number) && server.state() == QProcess::Running)
        return true;
    server.kill();
    server.waitForFinished(5000);
    return false;
}

QHash<QString, QString> VirtualDisplay::environment() const
{
#ifdef Q_OS_WIN
    return {{QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("windows")}};
#endif
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    allowXkbNames(env);
    QHash<QString, QString> variables{
        {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
        {QStringLiteral("DISPLAY"), display},
        // Without a session bus, Qt's D-Bus client starts one by
        // forking from its own thread; under AddressSanitizer that
        // child can deadlock on the allocator's lock and hold the
        // program up. Nothing here needs the bus.
        {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:")}};
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        variables.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")));
    return variables;
}

void VirtualDisplay::pressEnterIn(const QString &title)
{
    answerInTurn(title, {QStringLiteral("Return")});
}

void VirtualDisplay::answerInTurn(const QString &title, const QStringList &keys)
{
    windowTitle = title;
    keysInTurn = keys;
    keyOfWindow.clear();
    pressTimer.start();
}

void VirtualDisplay::stopPressing()
{
    pressTimer.stop();
    if (hand.state() != QProcess::NotRunning) {
        hand.kill();
        hand.waitForFinished(5000);
    }
}

#ifdef Q_OS_WIN
namespace {

struct WindowSearch
{
    std::wstring title;
    QStringList found;
};

BOOL CALLBACK noteWindowWithTitle(HWND window, LPARAM context)
{
    auto *search = reinterpret_cast<WindowSearch *>(context);
    wchar_t title[512];
    const int length = GetWindowTextW(window, title, 512);
    if (IsWindowVisible(window) && length == int(search->title.size()) &&
        search->title.compare(0, search->title.size(), title, size_t(length)) == 0)
        search->found.append(QString::number(quintptr(window)));
    return TRUE;
}

} // namespace
#endif

void VirtualDisplay::pressOnce()
{
#ifdef Q_OS_WIN
    // Every visible window with the title, of whichever process on this desktop, gets the key
    // down and up in its message queue, as Windows hands a key press to the focused window:
    // none has to be brought to the front first.
    if (startedDisplays().isEmpty() || startedDisplays().last() != this)
        return;
    WindowSearch search{windowTitle.toStdWString(), {}};
    EnumWindows(noteWindowWithTitle, reinterpret_cast<LPARAM>(&search));
    for (const QString &window : std::as_const(search.found)) {
        const QString key = keyOfWindow.value(
            window, keysInTurn.value(qMin(keyOfWindow.size(), keysInTurn.size() - 1)));
        const WPARAM virtualKey = key == QLatin1String("Escape") ? VK_ESCAPE : VK_RETURN;
        const HWND handle = reinterpret_cast<HWND>(window.toULongLong());
        const LPARAM scan = LPARAM(MapVirtualKeyW(UINT(virtualKey), MAPVK_VK_TO_VSC)) << 16;
        if (PostMessageW(handle, WM_KEYDOWN, virtualKey, scan | 1) &&
            PostMessageW(handle, WM_KEYUP, virtualKey, scan | 1 | (LPARAM(3) << 30))) {
            ++pressCount;
            if (!keyOfWindow.contains(window))
                keyOfWindow.insert(window, key);
        }
    }
    return;
#endif
    if (hand.state() != QProcess::NotRunning)
        return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    hand.setProcessEnvironment(env);
    hand.setStandardErrorFile(QProcess::nullDevice());
    // xdotool reads an extended POSIX pattern: only its special characters are escaped, the
    // Chinese ones of the title stay as they are.
    QString pattern = QStringLiteral("^");
    for (const QChar c : std::as_const(windowTitle)) {
        if (QStringLiteral("\\^$.|?*+()[]{}").contains(c))
            pattern += QLatin1Char('\\');
        pattern += c;
    }
    pattern += QLatin1Char('$');
    QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(PRESS_SCRIPT),
                          QStringLiteral("press"), pattern,
                          keysInTurn.value(qMin(keyOfWindow.size(), keysInTurn.size() - 1))};
    for (auto it = keyOfWindow.cbegin(); it != keyOfWindow.cend(); ++it)
        arguments.append(it.key() + QLatin1Char('=') + it.value());
    hand.start(QStringLiteral("sh"), arguments);
}
