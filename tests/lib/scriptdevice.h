// A first-generation identity whose IN pipe the test fills block by block:
// for the wire layer, below any device model.
#pragma once

#include "kemu.h"

#include <memory>

class ScriptDevice : public kemu::Device {
public:
    ScriptDevice() : kemu::Device(descriptor(), {0}) {}

    void push(kemu::Bytes block, uint32_t delayMs = 0) { queueIn(std::move(block), delayMs); }
    void onOut(const kemu::Bytes &) override {}

    static std::shared_ptr<ScriptDevice> plugged()
    {
        auto d = std::make_shared<ScriptDevice>();
        kemu::plug(d);
        return d;
    }

private:
    static libusb_device_descriptor descriptor()
    {
        libusb_device_descriptor d{};
        d.bcdUSB = 0x0200;
        d.bMaxPacketSize0 = 64;
        d.idVendor = 0x22CA;
        d.idProduct = 0x1111;
        d.bNumConfigurations = 1;
        return d;
    }
};
