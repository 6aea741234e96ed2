#pragma once

#include <QLoggingCategory>

// The loader's log categories: each line of the log file names the part of the run it comes
// from, so a support reader can follow the check, the transfer, the install or the launch.
Q_DECLARE_LOGGING_CATEGORY(lcCheck)
Q_DECLARE_LOGGING_CATEGORY(lcTransfer)
Q_DECLARE_LOGGING_CATEGORY(lcInstall)
Q_DECLARE_LOGGING_CATEGORY(lcLaunch)
Q_DECLARE_LOGGING_CATEGORY(lcRun)
