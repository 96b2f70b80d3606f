/*
 * Reads each dotted text into a list of numbers and compares the lists from the left, where the
 * first differing pair decides.
 */
#include "versioncompare.h"

#include <QStringList>
#include <QVector>

namespace {

bool readVersion(const QString &text, QVector<qulonglong> *parts)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    // split() keeps empty parts, so "1..2" and "1.2." are refused by the check below.
    for (const QString &part : trimmed.split(QLatin1Char('.'))) {
        // Digits only: no signs, spaces or suffixes such as "-beta".
        if (part.isEmpty() || part.size() > 18)
            return false;
        for (QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        // At most 18 digits stay below 10^18, which fits 64 bits, so toULongLong() cannot
        // overflow.
        parts->append(part.toULongLong());
    }
    return true;
}

} // namespace

int compareVersions(const QString &a, const QString &b, bool *ok)
{
    QVector<qulonglong> pa, pb;
    const bool readable = readVersion(a, &pa) && readVersion(b, &pb);
    if (ok)
        *ok = readable;
    if (!readable)
        return 0;
    const int n = qMax(pa.size(), pb.size());
    for (int i = 0; i < n; ++i) {
        const qulonglong x = pa.value(i, 0), y = pb.value(i, 0);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

bool isNewerVersion(const QString &latest, const QString &current)
{
    bool ok = false;
    // The comparison is evaluated first, so ok is already set when it is read.
    return compareVersions(latest, current, &ok) > 0 && ok;
}
