#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Readers log what they find; at a million inputs a second that output is all the run would do.
inline void dropQtMessages()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

inline QByteArray fuzzBytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// Inputs that carry several texts separate them with a line break; missing texts are empty, so
// every seed file stays readable and every input yields exactly `count` texts.
inline QList<QByteArray> splitFuzzInput(const uint8_t *data, size_t size, int count)
{
    QList<QByteArray> parts = fuzzBytes(data, size).split('\n');
    while (parts.size() < count)
        parts.append(QByteArray());
    if (parts.size() > count) {
        const QByteArray rest = parts.mid(count - 1).join('\n');
        parts.resize(count - 1);
        parts.append(rest);
    }
    return parts;
}

// A broken property is a finding like a crash: libFuzzer saves the input when the process aborts.
#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property broken: %s\n", #condition);                             \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
