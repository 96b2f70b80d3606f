#pragma once

#include <QByteArray>
#include <QString>

// A PNG of the default set: for each recipe, the project's test image (an
// exposure ramp, grey steps and colour patches, scene-linear ACES2065-1)
// encoded in its camera's log, above the same image through the LUT file of
// that name in dir, read as the receiver gets it (17 points a side, 10-bit
// words). Empty, with the reason in error, when a file does not read.
QByteArray drawLutPicture(const QString &dir, QString *error);
