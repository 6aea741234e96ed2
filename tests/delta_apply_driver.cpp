// Applies one delta package and exits: the process that tst_delta kills half-way.
//   delta_apply_driver DELTA USER_MODULE_FOLDER KEY FROM VERSION
#include "deltaapplier.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 6) {
        std::fprintf(stderr, "usage: delta_apply_driver DELTA FOLDER KEY FROM VERSION\n");
        return 2;
    }
    const DeltaApplication result = applyDelta(arguments.at(1), arguments.at(2), arguments.at(3),
                                               arguments.at(4), arguments.at(5));
    if (!result.applied())
        std::fprintf(stderr, "%s\n", qPrintable(result.reason));
    return result.applied() ? 0 : 1;
}
