// Second-generation controller (03EB:2FDE): API frames on interface 1, and
// the radio pass-through to a first-generation radio engine.
#pragma once

#include "kemu.h"
#include "kite_device.h"

#pragma GCC visibility push(default)

namespace kemu {

class ApiDevice : public Device {
public:
    ApiDevice(uint32_t deviceNumber, uint8_t revision);

    // State the host can read; tests set it.
    uint32_t deviceNumber;
    uint8_t revision;
    bool passThrough = false;  // OUT data goes to `radio` while on

    // The radio chip behind the pass-through; may be null (then what the host
    // writes in pass-through is recorded and dropped).
    std::unique_ptr<KiteRadio> radio;
    void attachRadio(std::unique_ptr<KiteRadio> engine);

    void onOut(const Bytes &data) override;
    void onReset() override;
    void onPlug() override;

    // Reply frame 12 34 cmd lenH lenL payload, and the request frame the host
    // sends: 12 34 cmd lenH lenL payload 00 00.
    static Bytes replyFrame(uint8_t cmd, const Bytes &payload);
    static Bytes requestFrame(uint8_t cmd, const Bytes &payload);

protected:
    // One complete request.  Return true to answer `cmd` with `reply` as
    // payload; false for no answer (unknown commands, or handlers that
    // answered with sendReply themselves).  Add commands here.
    virtual bool handle(uint8_t cmd, const Bytes &payload, Bytes &reply);
    // Queue the reply to `cmd`, with faults.
    bool sendReply(uint8_t cmd, const Bytes &payload);

private:
    void takeApi(const Bytes &data);
    Bytes m_pending;
};

// A controller with its radio engine; the radio's side follows the model id
// (device number / 100000) unless `radioSide` is given.
std::shared_ptr<ApiDevice> makeApiDevice(uint32_t deviceNumber, uint8_t revision, uint8_t radioSide = 0);

}  // namespace kemu

#pragma GCC visibility pop
