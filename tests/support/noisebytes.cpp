/*
 * Runs a 32-bit linear congruential generator, keeping the top byte because low bits repeat
 * soonest.
 */
#include "noisebytes.h"

QByteArray noiseBytes(int seed, int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 state = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = char(state >> 24);
    }
    return bytes;
}
