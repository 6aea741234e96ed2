#pragma once

#include <QByteArray>

// `size` bytes that look random, so that neither compression nor a delta finds anything to
// share inside them; the same `seed` gives the same bytes.
QByteArray noiseBytes(int seed, int size);
