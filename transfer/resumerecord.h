#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

// The small file beside a partial download that makes it the loader's own and lets a later run
// continue it: which address it is for, what the server called that version of the file (its
// ETag, or its Last-Modified date), the whole size and how many bytes of the partial file are
// good. It is written whole or not at all, and only for bytes already handed to the operating
// system, so a kill can leave it behind the partial file but never ahead of it.
struct ResumeRecord
{
    QString address;
    QByteArray validator; // sent back as If-Range; empty when the server gave none
    bool validatorIsEtag = false;
    qint64 totalSize = -1; // -1 when not known
    qint64 bytesWritten = 0;
    QDateTime created; // when the partial file was started

    // Records older than this are dropped with their partial file.
    static constexpr qint64 MAXIMUM_AGE_DAYS = 7;

    static QString pathFor(const QString &partialPath);
    // The record at `path`, or nothing when there is none, it is unreadable, oversized or does
    // not hold sensible values.
    static std::optional<ResumeRecord> load(const QString &path);
    bool save(const QString &path) const;

    bool isStale(const QDateTime &now) const;
    // Whether a request may ask for the rest of the file on the strength of this record.
    bool canResume() const { return !validator.isEmpty() && bytesWritten > 0; }
};
