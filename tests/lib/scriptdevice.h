// A first-generation identity whose IN pipe the test fills block by block:
// for the wire layer, below any device model.
#pragma once

#include "kemu.h"

#include <memory>

class ScriptDevice : public kemu::Device {
public:
    ScriptDevice() : kemu::Device(kemu::makeDescriptor(0x22CA, 0x1111, 0x0000, 0x00), {0}) {}

    void push(kemu::Bytes block, uint32_t delayMs = 0) { queueIn(std::move(block), delayMs); }
    void onOut(const kemu::Bytes &) override {}

    static std::shared_ptr<ScriptDevice> plugged()
    {
        auto d = std::make_shared<ScriptDevice>();
        kemu::plug(d);
        return d;
    }

};
