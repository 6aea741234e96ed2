#include "parallelwork.h"

#include <QSemaphore>
#include <QThreadPool>

namespace {

QThreadPool &installPool()
{
    // Its own pool, not the global one: a caller's wait must not depend on tasks of other
    // parts of the process. The calling thread takes a run itself, hence one thread fewer.
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(MAX_PARALLEL_RUNS - 1);
        return made;
    }();
    return *pool;
}

} // namespace

void runInParallel(int runs, const std::function<void(int)> &run)
{
    QSemaphore finished;
    for (int index = 1; index < runs; ++index) {
        installPool().start([&run, &finished, index] {
            run(index);
            finished.release();
        });
    }
    if (runs > 0)
        run(0);
    finished.acquire(qMax(0, runs - 1));
}
