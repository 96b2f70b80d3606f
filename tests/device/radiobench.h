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
#include "radiolink.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>

#include <algorithm>

using kemu::Bytes;
using kemu::FaultKind;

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
            api = kemu::makeApiDevice(uint32_t(modelId) * 100000 + 42, 1, side);
            radio = api->radio.get();
            device = api;
        }
        radioLink.setEvents(&events);
        kemu::plug(device);
    }
    ~Bench()
    {
        if (link.isConnected()) {
            if (road == Direct)
                link.kite_close(true);
            else
                link.api_close(true);
        }
    }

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
    QList<int> apiCodes() const
    {
        QList<int> codes;
        for (const Bytes &f : device->frames())
            if (f[0] == 0x12)
                codes << f[2];
        return codes;
    }
    std::vector<Bytes> radioPayloads(int code) const
    {
        std::vector<Bytes> out;
        for (const Bytes &f : device->frames())
            if (f[0] == 0xAA && f[2] == code)
                out.emplace_back(f.begin() + 4, f.end() - 1);
        return out;
    }
    bool passThroughOff() const { return !api || !api->passThrough; }

    Road road;
    int modelId;
    std::shared_ptr<kemu::KiteDevice> kite;
    std::shared_ptr<kemu::ApiDevice> api;
    std::shared_ptr<kemu::Device> device;
    kemu::KiteRadio *radio = nullptr;
    DeviceLink link;
    ApiCommands commands{link};
    Lines log;
    Events events;
    RadioLink radioLink{link, commands, log};
};

// An Intel HEX text: the extended address of `base`, 16-byte records, the
// end record.
inline QByteArray hexImage(uint32_t base, const Bytes &data, const char *eol = "\n")
{
    auto record = [eol](int count, uint16_t address, int type, const uint8_t *bytes) {
        QByteArray line = QByteArray(":") + QByteArray::number(count, 16).rightJustified(2, '0')
            + QByteArray::number(address, 16).rightJustified(4, '0') + QByteArray::number(type, 16).rightJustified(2, '0');
        int sum = count + (address >> 8) + (address & 0xFF) + type;
        for (int i = 0; i < count; ++i) {
            line += QByteArray::number(bytes[i], 16).rightJustified(2, '0');
            sum += bytes[i];
        }
        line += QByteArray::number((-sum) & 0xFF, 16).rightJustified(2, '0');
        return line.toUpper() + eol;
    };
    const uint8_t ext[2] = {uint8_t(base >> 24), uint8_t(base >> 16)};
    QByteArray text = record(2, 0, 4, ext);
    for (size_t i = 0; i < data.size(); i += 16)
        text += record(int(std::min<size_t>(16, data.size() - i)), uint16_t(base + i), 0, data.data() + i);
    return text + record(0, 0, 1, nullptr);
}

// What an Intel HEX text puts where, read here without the product's code.
inline kemu::KiteRadio::Image imageOf(const QByteArray &text)
{
    kemu::KiteRadio::Image image;
    uint32_t upper = 0;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(':'))
            continue;
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        const int count = uint8_t(bytes[0]);
        const uint16_t address = uint16_t(uint8_t(bytes[1]) << 8 | uint8_t(bytes[2]));
        const int type = uint8_t(bytes[3]);
        if (type == 4)
            upper = uint32_t(uint8_t(bytes[4])) << 24 | uint32_t(uint8_t(bytes[5])) << 16;
        if (type == 0)
            for (int i = 0; i < count; ++i)
                image[upper + address + uint32_t(i)] = uint8_t(bytes[4 + i]);
    }
    return image;
}

inline Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t((i * 31 + size_t(seed)) % 251);
    return b;
}

// A radio firmware container: transmitter and receiver sections, the
// daemon header and the daemon.
struct Container {
    Bytes tx, rx, daemon, bytes;
    Bytes header(uint32_t length, int seed) const
    {
        Bytes h = pattern(33, seed);
        h[6 + 19] = uint8_t(length);
        h[6 + 20] = uint8_t(length >> 8);
        h[6 + 21] = uint8_t(length >> 16);
        h[6 + 22] = uint8_t(length >> 24);
        return h;
    }
    Container(size_t txSize, size_t rxSize, size_t daemonSize)
        : tx(pattern(txSize, 1)), rx(pattern(rxSize, 2)), daemon(pattern(daemonSize, 3))
    {
        for (const Bytes &part : {header(uint32_t(txSize), 11), tx, header(uint32_t(rxSize), 12), rx,
                                  header(uint32_t(daemonSize), 13), daemon})
            bytes.insert(bytes.end(), part.begin(), part.end());
    }
    Bytes descriptor(bool receiver) const
    {
        const size_t at = receiver ? 33 + tx.size() : 0;
        return Bytes(bytes.begin() + long(at) + 6, bytes.begin() + long(at) + 33);
    }
    Bytes daemonHeader() const
    {
        const size_t at = 66 + tx.size() + rx.size();
        return Bytes(bytes.begin() + long(at), bytes.begin() + long(at) + 33);
    }
    QByteArray array() const { return QByteArray(reinterpret_cast<const char *>(bytes.data()), int(bytes.size())); }
};

