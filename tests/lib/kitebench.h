// A connected first-generation device on the emulator: the fixture of the
// library's tests.
#pragma once

#include "emulatorteardown.h"
#include "nv_kite.h"

#include "kemu.h"
#include "kite_device.h"

#include <QtTest>

#include <cstring>

using kemu::Bytes;
using kemu::Fault;
using kemu::FaultKind;

Q_DECLARE_METATYPE(Bytes)

struct KiteBench {
    std::shared_ptr<kemu::KiteDevice> dev;
    nv_kite_t kite{};

    // A fresh bus with one device of `side`; connected unless told not to.
    bool start(uint8_t side, bool connect = true)
    {
        kemu::reset();
        dev = kemu::makeKiteDevice(side);
        kemu::plug(dev);
        std::memset(&kite, 0, sizeof kite);
        return !connect || nv_kite_connect(&kite) == 0;
    }

    // The library's side of the end of a case; KEMU_TEARDOWN() checks the rest.
    void stop()
    {
        if (kite.devh)
            nv_kite_disconnect(&kite);
        kite = nv_kite_t{};
    }

    void fault(FaultKind kind, int code, int times = -1, int length = 0)
    {
        Fault f;
        f.kind = kind;
        f.code = code;
        f.times = times;
        f.length = length;
        dev->addFault(f);
    }

    std::vector<int> codes() const
    {
        std::vector<int> out;
        for (const Bytes &f : dev->frames())
            out.push_back(f[2]);
        return out;
    }

    QByteArray errorMsg() const { return QByteArray(kite.error_msg); }
};

inline Bytes request(uint8_t cmd, const Bytes &payload = {})
{
    return kemu::KiteRadio::requestFrame(cmd, payload);
}

inline Bytes pattern(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(seed + 13 * i + (i >> 3));
    return b;
}
