// A patterned firmware image for the emulated units, naming the version it
// installs (kemu::VersionMarker); without a version it names none.
#pragma once

#include "kemu.h"

#include <QByteArray>

inline QByteArray versionedImage(int size, int seed, const QByteArray &version = QByteArray())
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 13 + seed) % 241);
    if (!version.isEmpty())
        data.replace(16, 13 + version.size(), kemu::VersionMarker + version);
    return data;
}
