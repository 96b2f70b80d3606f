#pragma once

#include "lutreader.h"

#include <QVector>

class LutPresetStore;

// A LUT file of a folder that gave no preset, and why.
struct LutLeftOut
{
    QString path;
    QString reason;    // the reader's complaint, or that the directory is full
    bool full = false; // left out unread: the 16 slots were taken
};

// Adds a preset for every readable LUT file of a folder, in name order, at
// the store's LUT size. A file that does not read is skipped and logged
// with the reader's reason; once the directory's 16 slots are taken the
// remaining files are left out unread and logged. Every file left out is
// listed in `leftOut` when given. Returns the number of presets added.
int loadLutDirectory(LutPresetStore &store, const QString &directory, const LutLog &log = LutLog(),
                     QVector<LutLeftOut> *leftOut = nullptr);

// Preset name of a LUT file: the file name cut before its first full stop.
QString lutPresetName(const QString &path);

// The "defaultLUTs" folder shipped with the program, found from the
// program's own folder (absolute path).  A program under a
// "Norvane/KiteManager" folder uses its parent's; otherwise the nearest
// ancestor named "Qt" (the program itself included) holds it, and on macOS
// the bundle's parent unless the path runs through "zvra/QT".  When no
// ancestor is named "Qt" the walk ends at the root and the folder beside
// the program is used.
QString defaultLutDirectory(const QString &applicationDir);

// Prints the default folder found from the program's folder and the presets
// it gives at the store's default LUT size (files left out on stderr).
// 0 when it gives at least one preset, 1 otherwise.
int printDefaultLuts(const QString &applicationDir);
