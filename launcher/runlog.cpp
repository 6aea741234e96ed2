#include "runlog.h"

#include "checkoutcome.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSysInfo>

#include <algorithm>

namespace {

// The service's text (a version, a reason) is cut here: a line stays a line.
constexpr qsizetype MAX_VALUE_LENGTH = 300;

const char *const OUTCOME_WORDS[] = {"up-to-date", "installed", "declined", "skipped", "failed"};

const char *word(RunLog::Outcome outcome)
{
    return OUTCOME_WORDS[int(outcome)];
}

bool isPlainCharacter(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           QStringLiteral("._:/+@-").contains(c);
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 1);
}

void append(QString &line, const char *key, const QString &text)
{
    line += QLatin1Char(' ') + QLatin1String(key) + QLatin1Char('=') + RunLog::value(text);
}

void write(const QString &line)
{
    qInfo().noquote() << line;
}

} // namespace

RunLog::Header RunLog::thisRun(const QString &loaderVersion, const QString &serviceAddress,
                               bool verified)
{
    return {loaderVersion,
            serviceAddress,
            verified,
            QSysInfo::prettyProductName(),
            QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion(),
            QCoreApplication::applicationPid(),
            QString::fromLatin1(qVersion())};
}

RunLog::ModuleLine RunLog::fromCheck(const QString &module, const CheckOutcome &check,
                                     const QString &offered, const QString &installed)
{
    ModuleLine line{module};
    line.reason = check.reason;
    switch (check.kind) {
    case CheckOutcome::Kind::UpToDate:
        line.outcome = Outcome::UpToDate;
        line.version = installed;
        line.reason.clear();
        return line;
    case CheckOutcome::Kind::Declined:
        line.outcome = Outcome::Declined;
        break;
    case CheckOutcome::Kind::Skipped:
        line.outcome = Outcome::Skipped;
        break;
    case CheckOutcome::Kind::Failed:
        line.outcome = Outcome::Failed;
        break;
    case CheckOutcome::Kind::Downloaded:
        // Its package was not installed: the warning before this line says why.
        line.outcome = Outcome::Failed;
        line.reason = QStringLiteral("package not installed");
        break;
    case CheckOutcome::Kind::Pending:
        line.outcome = Outcome::Failed;
        line.reason = QStringLiteral("check ended without an outcome");
        break;
    }
    line.version = offered;
    if (installed != offered)
        line.from = installed;
    return line;
}

QString RunLog::value(const QString &text)
{
    QString cut = text.left(MAX_VALUE_LENGTH);
    if (text.size() > MAX_VALUE_LENGTH)
        cut += QStringLiteral("...");
    if (!cut.isEmpty() && std::all_of(cut.cbegin(), cut.cend(), isPlainCharacter))
        return cut;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : std::as_const(cut)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        // A line break or any other control character from the service would start a line
        // of its own, or hide what follows it.
        quoted += c.category() == QChar::Other_Control ? QLatin1Char(' ') : c;
    }
    return quoted + QLatin1Char('"');
}

QString RunLog::headerLine(const Header &header)
{
    QString line = QStringLiteral("run-start");
    append(line, "version", header.loaderVersion);
    append(line, "service", header.serviceAddress);
    append(line, "verified", header.verified ? QStringLiteral("yes") : QStringLiteral("no"));
    append(line, "os", header.os);
    append(line, "kernel", header.kernel);
    append(line, "pid", QString::number(header.pid));
    append(line, "qt", header.qtVersion);
    return line;
}

QString RunLog::moduleLine(const ModuleLine &module)
{
    QString line = QStringLiteral("run-module");
    append(line, "module", module.module);
    append(line, "outcome", QLatin1String(word(module.outcome)));
    if (!module.kind.isEmpty())
        append(line, "kind", module.kind);
    if (!module.version.isEmpty())
        append(line, "version", module.version);
    if (!module.from.isEmpty())
        append(line, "from", module.from);
    if (module.bytes >= 0)
        append(line, "bytes", QString::number(module.bytes));
    if (module.ms >= 0)
        append(line, "seconds", seconds(module.ms));
    if (!module.reason.isEmpty())
        append(line, "reason", module.reason);
    return line;
}

void RunLog::begin(const Header &header)
{
    clock.start();
    write(headerLine(header));
}

bool RunLog::module(const ModuleLine &line)
{
    if (ended || reported.contains(line.module))
        return false;
    reported.insert(line.module);
    ++counts[int(line.outcome)];
    if (line.outcome == Outcome::Installed && line.bytes > 0)
        installedBytes += line.bytes;
    write(moduleLine(line));
    return true;
}

void RunLog::end(const QString &launch, const QString &reason, const QStringList &modules)
{
    if (ended || !clock.isValid())
        return;
    for (const QString &key : modules) {
        ModuleLine skipped{key};
        skipped.reason = QStringLiteral("run ended before its turn: ") + reason;
        module(skipped);
    }
    ended = true;
    QString line = QStringLiteral("run-end");
    for (const Outcome outcome : {Outcome::Installed, Outcome::UpToDate, Outcome::Declined,
                                  Outcome::Skipped, Outcome::Failed})
        append(line, word(outcome), QString::number(counts[int(outcome)]));
    append(line, "bytes", QString::number(installedBytes));
    append(line, "seconds", seconds(clock.elapsed()));
    append(line, "launch", launch);
    if (!reason.isEmpty())
        append(line, "reason", reason);
    write(line);
}
