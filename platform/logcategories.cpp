#include "logcategories.h"

Q_LOGGING_CATEGORY(lcCheck, "tolvar.check")
Q_LOGGING_CATEGORY(lcTransfer, "tolvar.transfer")
Q_LOGGING_CATEGORY(lcInstall, "tolvar.install")
Q_LOGGING_CATEGORY(lcLaunch, "tolvar.launch")
Q_LOGGING_CATEGORY(lcRun, "tolvar.run")
