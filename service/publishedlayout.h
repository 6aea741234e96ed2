#pragma once

#include <QString>

// Where a published folder keeps its files. The layout is static on purpose: apart from
// turning "/softver/index.php?lib=KEY" into "/appcasts/KEY.json", any plain web server can
// serve the folder as it is.
namespace PublishedLayout {

QString appcastsDir(const QString &root);
QString packagesDir(const QString &root);
QString appcastPath(const QString &root, const QString &key);
QString packageFileName(const QString &key, const QString &version);
// The delta package that turns version `from` into `version`.
QString deltaFileName(const QString &key, const QString &from, const QString &version);
// The version of a full package of `key` named `fileName`; empty for anything else (deltas
// included).
QString packageVersion(const QString &key, const QString &fileName);
QString packagePath(const QString &root, const QString &fileName);

} // namespace PublishedLayout
