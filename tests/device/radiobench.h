// The radio link's test bench: one emulated device on its road (directly,
// or behind a controller's pass-through) with the device objects over it,
// and the firmware files the radio takes, built here without the product.
#pragma once

#include "api_device.h"
#include "apicommands.h"
#include "devicelink.h"
#include "kemu.h"
#include "kite_device.h"
#include "logsink.h"
#include "radioimages.h"
#include "radiolink.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

#include <algorithm>

using kemu::Bytes;
using kemu::FaultKind;

// Decides which device Bench builds and which calls it uses later: kite_connect and kite_close for
// Direct, api_connect and api_close for PassThrough.
enum Road { Direct, PassThrough };

inline kemu::Fault fault(FaultKind kind, int code, int times = -1)
{
    kemu::Fault f;
    f.kind = kind;
    f.code = code;
    f.times = times;
    return f;
}

class Lines : public LogSink {
public:
    void log(const QString &text) override { lines << text; }
    QStringList lines;
};

class Events : public RadioEvents {
public:
    void closedForRestart() override { events << "closed"; }
    void radioRestarting() override { events << "restarting"; }
    void radioBack() override { events << "back"; }
    QStringList events;
};

class Progress : public ImageWriteProgress {
public:
    void progress(qint64 done, qint64 total) override
    {
        reports.append({done, total});
        // Multiplying both sides avoids a division. With cancelAfter 500 and total 2000, the
        // report of 1000 done sets cancel, which then stays set. A negative cancelAfter never
        // cancels.
        if (cancelAfter >= 0 && done * 1000 >= cancelAfter * total)
            cancel = true;
    }
    void eraseStarted(int, int) override {}
    int eraseFinished() override { return 0; }
    bool cancelled() override { return cancel; }

    QList<QPair<qint64, qint64>> reports;
    int cancelAfter = -1;  // thousandths
    bool cancel = false;
};

// One emulated device on its road and the link objects over it.
struct Bench {
    Bench(Road road, int modelId, uint8_t side) : road(road), modelId(modelId)
    {
        if (road == Direct) {
            kite = kemu::makeKiteDevice(side);
            radio = &kite->radio;
            device = kite;
        } else {
            // The serial number carries the model id above its last five digits: model 17 gives
            // 1700042.
            api = kemu::makeApiDevice(uint32_t(modelId) * 100000 + 42, 1, side);
            radio = api->radio.get();
            device = api;
        }
        radioLink.setEvents(&events);
        kemu::plug(device);
    }
    // Runs before the members are destroyed, so the link is still whole when it is closed, by the
    // call that fits the road.
    ~Bench()
    {
        if (link.isConnected()) {
            if (road == Direct)
                link.kite_close(true);
            else
                link.api_close(true);
        }
    }

    // On the direct road the bench supplies the model record itself before connecting. Behind the
    // controller the identity is read over the link, and only once api_connect has succeeded; a
    // result of 0 counts as success.
    bool connect()
    {
        if (road == Direct) {
            ModelInfo record;
            record.modelId = modelId;
            record.serialNumber = uint32_t(modelId) * 100000;
            link.setModelRecord(record);
            return link.kite_connect(false);
        }
        return link.api_connect(false) && commands.readIdentity() == 0;
    }

    // Radio request frames (AA BB ...) with this code; API frames by code.
    int radioFrames(int code) const
    {
        const auto frames = device->frames();
        return int(std::count_if(frames.begin(), frames.end(),
                                 [code](const Bytes &f) { return f[0] == 0xAA && f[2] == code; }));
    }
    // Codes stay in the order of the frames, repeats included, so a test can compare the whole
    // sequence.
    QList<int> apiCodes() const
    {
        QList<int> codes;
        for (const Bytes &f : device->frames())
            if (f[0] == 0x12)
                codes << f[2];
        return codes;
    }
    // Drops the four leading bytes and the last one of each frame: a 9-byte frame leaves 4 payload
    // bytes. Matching frames must be at least 5 bytes long.
    std::vector<Bytes> radioPayloads(int code) const
    {
        std::vector<Bytes> out;
        for (const Bytes &f : device->frames())
            if (f[0] == 0xAA && f[2] == code)
                out.emplace_back(f.begin() + 4, f.end() - 1);
        return out;
    }
    // The direct road has no controller and so answers true.
    bool passThroughOff() const { return !api || !api->passThrough; }

    Road road;
    int modelId;
    std::shared_ptr<kemu::KiteDevice> kite;
    std::shared_ptr<kemu::ApiDevice> api;
    std::shared_ptr<kemu::Device> device;
    // Points into the device that kite or api keeps alive; it owns nothing.
    kemu::KiteRadio *radio = nullptr;
    // Members are built in this order: link, commands and log must come before radioLink, which is
    // constructed from them.
    DeviceLink link;
    ApiCommands commands{link};
    Lines log;
    Events events;
    RadioLink radioLink{link, commands, log};
};
