#pragma once

#include "projectvalues.h"
#include "updatetask.h"

#include <QString>
#include <QtGlobal>

// Built-in values of this launcher build (PLATFORM_KEY and LOADER_VERSION come with the build).
// Every module's address is the service's base address, this path and query, and its key.
inline constexpr char MODULE_QUERY_PATH[] = "/softver/index.php?lib=";
// The version ledger's file name inside the user module folder.
inline constexpr char LEDGER_FILE_NAME[] = "ver.z";

// The update-service address of one module: the base address taken verbatim, then the fixed
// path and query, then the key.
QString moduleUrl(const QString &updateBaseUrl, const QString &moduleKey);

// The nine modules in the order they are checked and installed, each with its initial version
// (the launcher's own version for "loader", "0.0" for the others).
UpdateTaskList buildModuleTable(const QString &updateBaseUrl,
                                const QString &platformKey = QLatin1String(PLATFORM_KEY),
                                const QString &loaderVersion = QLatin1String(LOADER_VERSION));

// The ledger's text for applyLedger: like readTextFileToString, but of at most the first
// MAXIMUM_LEDGER_BYTES bytes, and then only the whole lines among them (logged), so that a
// huge file left at the ledger's place costs neither the memory nor the time to read it.
inline constexpr qint64 MAXIMUM_LEDGER_BYTES = 64 * 1024;
QString readLedgerFile(const QString &path);

// Applies the text of a version ledger to `tasks`: the first line is never read, later lines
// "key,version" set the matching row's version verbatim, anything else is skipped. Logs
// "找到:" with the row's name and new version for every applied line.
void applyLedger(UpdateTaskList &tasks, const QString &ledgerText);

// The ledger text for `tasks`: one "id,version\n" line per row, in order.
QString ledgerText(const UpdateTaskList &tasks);

// The first row whose id (or url) equals the given text exactly, or null. The pointer refers
// into `list`, so writing through it changes that list only.
UpdateTask *findTaskById(UpdateTaskList &list, const QString &id);
const UpdateTask *findTaskById(const UpdateTaskList &list, const QString &id);
UpdateTask *findTaskByUrl(UpdateTaskList &list, const QString &url);
const UpdateTask *findTaskByUrl(const UpdateTaskList &list, const QString &url);

// True when version `a` is older than version `b`. Dot-separated parts are compared as 32-bit
// integers; missing parts and parts that are not such integers count as 0.
bool compareVersion(const QString &a, const QString &b);
