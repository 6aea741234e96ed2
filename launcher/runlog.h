#pragma once

#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

struct CheckOutcome;

// What one run of the loader did, told for support in a few lines beside the loader's other
// log lines: "run-start" with the facts about the build and the machine, "run-module" once per
// module with its outcome, "run-end" with the counts and how the launch went. After the word
// come key=value pairs with English keys; a value holding anything but letters, digits and
// ._:/+@- is put in double quotes (a quote or backslash inside escaped), so that the service's
// text can never pass for a key, and `grep ' run-'` finds every line of every run.
class RunLog
{
public:
    struct Header
    {
        QString loaderVersion;
        QString serviceAddress;
        bool verified = false; // packages are checked against the vendor's key
        QString os;
        QString kernel;
        qint64 pid = 0;
        QString qtVersion;
    };
    // This process on this machine, for a build with these settings.
    static Header thisRun(const QString &loaderVersion, const QString &serviceAddress,
                          bool verified);

    enum class Outcome
    {
        UpToDate,
        Installed,
        Declined,
        Skipped,
        Failed,
    };
    struct ModuleLine
    {
        QString module = {};
        Outcome outcome = Outcome::Skipped;
        // Up to date: the version there is; otherwise the version offered, when known.
        QString version = {};
        // The version the module had before, when it is another one.
        QString from = {};
        QString kind = {}; // installed: "full", "delta" or "installer"
        qint64 bytes = -1;
        qint64 ms = -1;
        QString reason = {};
    };
    // The line for a check that installed nothing (up to date, declined, skipped, failed).
    // `offered` is the version the service named, `installed` the one the module has.
    static ModuleLine fromCheck(const QString &module, const CheckOutcome &check,
                                const QString &offered, const QString &installed);

    static QString headerLine(const Header &header);
    static QString moduleLine(const ModuleLine &line);
    // `text` as a value: bare when it is a plain word, quoted otherwise; cut to a bounded length.
    static QString value(const QString &text);

    // Logs the header and starts the run's clock.
    void begin(const Header &header);
    // Logs the line unless its module has had one in this run; false then.
    bool module(const ModuleLine &line);
    // Once per run, and only after begin(): a skipped line for every one of `modules` that
    // has had none (the run ended before its turn, for `reason`), then the summary with
    // `launch` ("started", "failed", "installer" or "none") and its reason.
    void end(const QString &launch, const QString &reason, const QStringList &modules);

private:
    QElapsedTimer clock;
    QSet<QString> reported;
    bool ended = false;
    int counts[5] = {};
    qint64 installedBytes = 0;
};
