#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// An appcast as the service sends it, with `windowsEntry` as the "windows" platform's entry.
QByteArray appcastFor(const QJsonObject &windowsEntry);

// The entry of an offer of version 2.1 to a module at 2.0: the full package at `downloadUrl`,
// and when not empty its signature, the page Yes opens instead, and a delta from 2.0 at
// `deltaUrl` signed with `deltaSignature`.
QJsonObject offerEntry(const QString &downloadUrl, const QString &signature, const QString &openUrl,
                       const QString &deltaUrl, const QString &deltaSignature);
