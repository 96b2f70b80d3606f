#pragma once

#include <QString>

// Dotted version texts compared by their numbers, part by part: 1.0.10 is
// newer than 1.0.6, and 1.0.6 equals 1.0.6.0 (missing parts count as 0).
// Returns -1, 0 or 1; *ok is false (and the result 0) when either text has
// a part that is not a plain decimal number, or no part at all.
int compareVersions(const QString &a, const QString &b, bool *ok);

// Whether latest names a newer release than current. Texts that do not
// read as versions never count as newer.
bool isNewerVersion(const QString &latest, const QString &current);
