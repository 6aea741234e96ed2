/*
 * Extends only a non-empty ASAN_OPTIONS; the appended setting wins over an earlier one.
 */
#include "sanitizerenvironment.h"

void allowXkbNames(QProcessEnvironment &env)
{
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.isEmpty())
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   asan + QStringLiteral(":strict_string_checks=0"));
}
