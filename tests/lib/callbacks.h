// Records what a firmware update reports through its callback.
#pragma once

#include "nv_kite.h"

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QPair>

#include <functional>

struct Reports {
    QList<QPair<QByteArray, int>> list;
    // Runs when a text is reported: lets a test change the device mid-update.
    std::function<void(const QByteArray &text, int percent)> onReport;
    void *cbData = nullptr;  // what the library passed through

    static void callback(const char *text, int percent, void *cb_data)
    {
        auto *r = static_cast<Reports *>(cb_data);
        r->cbData = cb_data;
        r->list.append({QByteArray(text), percent});
        if (r->onReport)
            r->onReport(QByteArray(text), percent);
    }

    // The reports without the running percentages.
    QList<QPair<QByteArray, int>> stages(const QByteArray &running) const
    {
        QList<QPair<QByteArray, int>> out;
        for (const auto &r : list)
            if (r.first != running)
                out.append(r);
        return out;
    }

    // The running percentages between the stage reports `after` (its n-th
    // appearance) and the next stage report.
    QList<int> running(const QByteArray &text, const QByteArray &after, int afterPercent) const
    {
        QList<int> out;
        bool in = false;
        for (const auto &r : list) {
            if (r.first == after && r.second == afterPercent) {
                in = true;
                continue;
            }
            if (in && r.first != text)
                break;
            if (in)
                out.append(r.second);
        }
        return out;
    }
};

using Stages = QList<QPair<QByteArray, int>>;
Q_DECLARE_METATYPE(Stages)

// Strictly rising from above `from` to exactly `to`.
inline bool risesTo(const QList<int> &values, int from, int to)
{
    if (values.isEmpty() || values.last() != to)
        return false;
    int last = from - 1;
    for (int v : values) {
        if (v <= last || v < from || v > to)
            return false;
        last = v;
    }
    return true;
}
