#pragma once

#include <QByteArray>
#include <QString>

// The bytes of the file at `path`; "<unreadable>" when it cannot be opened, so that comparing it
// with the expected bytes fails and the message shows why.
QByteArray readWholeBytes(const QString &path);

// Writes `bytes` to `path`, creating the folders above it; true when all of them were written.
bool writeWholeFile(const QString &path, const QByteArray &bytes);
