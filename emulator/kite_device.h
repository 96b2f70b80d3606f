// First-generation protocol: the radio engine and the device that speaks it
// on its own USB port (22CA:1111).
#pragma once

#include "kemu.h"

#include <array>

#pragma GCC visibility push(default)

namespace kemu {

// The radio chip's protocol engine.  It takes what the host writes, decodes
// the request frames (AA BB cmd L payload xor) and hands its answer blocks to
// the device that carries it.  The same engine serves a first-generation
// device and the radio behind a second-generation controller's pass-through.
class KiteRadio {
public:
    // How answer frames are cut into IN blocks: each block is `head`, up to
    // blockSize - head - tail frame bytes, then the tail byte (tail < 0: none).
    struct Framing {
        Bytes head{0x00, 0x00};
        int tail = 0x5A;
        size_t blockSize = 64;
    };

    // What the carrying device provides.  `answer` queues the blocks for
    // `code` with the device's faults applied (Device::answerWith).
    struct Host {
        std::function<bool(int code, std::vector<Bytes> blocks, const Device::AnswerPlan &plan)> answer;
        std::function<void(Bytes block)> queue;            // one IN block, no faults
        std::function<void(const Bytes &frame)> frame;     // a valid request frame
        std::function<void(const Bytes &frame)> badFrame;  // bad checksum, or junk
        std::function<void(int code)> unknown;             // no answer given
    };

    KiteRadio();
    virtual ~KiteRadio();

    void setHost(Host host) { m_host = std::move(host); }
    Framing framing;

    // State the host can read; tests set it.
    uint8_t side = 1;                              // 1 TX, 2 RX
    std::array<uint8_t, 3> appVersion{{1, 0, 0}};  // Radio 1 application

    // Bytes written by the host to OUT 0x02.
    void consume(const Bytes &data);
    // Forget a half-received frame (device reset or restart).
    void resetInput() { m_pending.clear(); }

    // Answer frame 00 24 type 00 00 cmd 00 L payload, and its IN blocks.
    static Bytes answerFrame(uint8_t cmd, const Bytes &payload, uint8_t type = 1);
    std::vector<Bytes> blocks(const Bytes &frame, size_t frameBytesPerBlock = 0) const;
    // Request frame AA BB cmd L payload xor (what the host sends).
    static Bytes requestFrame(uint8_t cmd, const Bytes &payload);

protected:
    // One request.  Return true to answer `cmd` with `reply` as payload;
    // false for no answer (unknown commands, or handlers that answered with
    // sendAnswer themselves).  Add commands here.
    virtual bool handle(uint8_t cmd, const Bytes &payload, Bytes &reply);
    // Called with the whole request frame before handle(); the default
    // records it.
    virtual void onFrame(const Bytes &frame);

    // Queue the answer to `cmd`, with faults and framing.
    bool sendAnswer(uint8_t cmd, const Bytes &payload);
    // Queue a refusal (type 2) for `cmd`, without faults.
    void sendNak(uint8_t cmd);

    Host m_host;

private:
    Bytes m_pending;
};

// A first-generation device: the radio chip on its own USB port.
class KiteDevice : public Device {
public:
    explicit KiteDevice(uint8_t side);

    KiteRadio radio;

    void onOut(const Bytes &data) override;
    void onReset() override;
    void onPlug() override;
};

std::shared_ptr<KiteDevice> makeKiteDevice(uint8_t side);

}  // namespace kemu

#pragma GCC visibility pop
