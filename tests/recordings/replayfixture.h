// A recording on a clean emulated bus, its units plugged as it starts.
#pragma once

#include "kemu.h"
#include "replay.h"

#include <QString>
#include <QtGlobal>

inline std::shared_ptr<kemu::Replay> playRecording(const QString &file)
{
    kemu::reset();
    std::string error;
    auto r = kemu::Replay::load(file.toStdString(), &error);
    if (!r)
        qWarning("%s", error.c_str());
    else
        r->start();
    return r;
}
