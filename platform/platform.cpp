#include "platform.h"

namespace {

// Only these make the C runtime end an argument or read it differently; an empty argument
// would vanish without its quotes.
bool needsQuotes(const QString &argument)
{
    if (argument.isEmpty())
        return true;
    for (const QChar c : argument) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
            c == QLatin1Char('\v') || c == QLatin1Char('"'))
            return true;
    }
    return false;
}

} // namespace

QString windowsCommandLine(const QString &program, const QStringList &arguments)
{
    QString line = QLatin1Char('"') +
                   QString(program).replace(QLatin1Char('/'), QLatin1Char('\\')) + QLatin1Char('"');
    for (const QString &argument : arguments) {
        line += QLatin1Char(' ');
        if (!needsQuotes(argument)) {
            line += argument;
            continue;
        }
        line += QLatin1Char('"');
        // Backslashes are literal unless a quote follows them: then each stands for half of
        // itself, so those before an escaped quote or the closing quote are doubled.
        qsizetype backslashes = 0;
        for (const QChar c : argument) {
            if (c == QLatin1Char('\\')) {
                ++backslashes;
                continue;
            }
            if (c == QLatin1Char('"')) {
                line += QString(backslashes * 2 + 1, QLatin1Char('\\'));
                line += c;
            } else {
                line += QString(backslashes, QLatin1Char('\\'));
                line += c;
            }
            backslashes = 0;
        }
        line += QString(backslashes * 2, QLatin1Char('\\'));
        line += QLatin1Char('"');
    }
    return line;
}
