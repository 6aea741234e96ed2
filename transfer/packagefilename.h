#pragma once

#include <QByteArray>
#include <QString>

// File names of downloaded packages. A name comes from the update service or from the download
// server, so it is reduced to a bare name that cannot point outside the download folder.
namespace PackageFileName {

// The last component of `name`, cut at both "/" and "\", cleaned for Windows: the characters
// it cannot hold in a file name (< > " | ? * and control characters) become "_" and trailing
// dots and spaces are dropped. Empty when nothing usable is left (an empty name, ".", "..", a
// name holding a zero character) or when Windows would not read it as a file in the folder (a
// colon, only dots and spaces, a device name such as "NUL").
QString bareName(const QString &name);

// The file name carried by a Content-Disposition header value: percent escapes decoded, read
// as UTF-8 up to the first zero byte, the first filename= parameter taken, trimmed and reduced
// to its bare name. Empty when the value names no usable file.
QString fromContentDisposition(const QByteArray &value);

// The name a browser gives the n-th copy: "pkg.zip" -> "pkg (n).zip", "Update" -> "Update (n)";
// `name` itself for n = 0. The last extension stays last, so the package keeps its kind.
QString numbered(const QString &name, int n);

} // namespace PackageFileName
