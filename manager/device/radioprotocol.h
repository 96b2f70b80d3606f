// The manager's first-generation transport: request frames out, answers
// in, draining.  It runs over a bulk transport (the radio's own USB port, or
// a second-generation controller with its pass-through on) and measures
// time with the device clock in milliseconds.  Timeouts are in seconds.
#pragma once

#include "radioframes.h"

#include <cstdint>
#include <functional>
#include <string>

struct libusb_device_handle;

namespace kite {
namespace radio {

// Bulk blocks to OUT 0x02 and from IN 0x81.  Results are libusb codes.
class RadioTransport {
public:
    virtual ~RadioTransport();
    virtual int bulkOut(const uint8_t *data, int length, unsigned timeoutMs) = 0;
    virtual int bulkIn(uint8_t *data, int capacity, int *received, unsigned timeoutMs) = 0;
};

// The transport over an open libusb handle; the handle is looked up on
// every transfer, so it follows the link's reconnects.
class UsbRadioTransport : public RadioTransport {
public:
    explicit UsbRadioTransport(std::function<libusb_device_handle *()> handle);
    int bulkOut(const uint8_t *data, int length, unsigned timeoutMs) override;
    int bulkIn(uint8_t *data, int capacity, int *received, unsigned timeoutMs) override;

private:
    std::function<libusb_device_handle *()> m_handle;
};

// Result of kite_recv_cmd when no answer came in time (and of a refusal).
constexpr int AnswerTimeout = -1;
// Drain reads are bounded, so that a radio that never falls silent cannot
// hold the caller.
constexpr int DrainMaxReads = 256;

class RadioProtocol {
public:
    using Log = std::function<void(const std::string &line)>;

    explicit RadioProtocol(RadioTransport &transport, Log log = Log());

    // Through the pass-through a raw send of exactly one full block is
    // followed by a zero-length packet.
    void setPassThrough(bool on) { m_passThrough = on; }
    bool passThrough() const { return m_passThrough; }

    // One request frame (payload of 0..255 bytes); 0 or the libusb code.
    int kite_send_cmd(uint8_t cmd, const uint8_t *payload, int length, unsigned timeoutS);
    // Unframed data; 0 or the libusb code.
    int kite_send_raw(const uint8_t *data, int length, unsigned timeoutS);

    // Awaits the answer to `code`.  `capacity` bytes of `buf` may be
    // written; *length receives the number of payload bytes stored.  0, -1
    // (timeout, refusal, a frame longer than the window) or a libusb code.
    // `eraseDone` (may be null) tells, for START_UPGRADE, that ERASE_DONE
    // came in the same read.
    int kite_recv_cmd(uint8_t code, uint8_t *buf, int capacity, int *length, unsigned timeoutS,
                      bool *eraseDone = nullptr);
    // The same for the name register's answers (its own rules, and the bare
    // answer of the 12th block).
    int kite_recv_name(uint8_t code, uint8_t *buf, int capacity, int *length, unsigned timeoutS);

    // Throws away whatever waits in the IN pipe: 0, or a libusb code other
    // than a timeout.
    int kite_clear_cmd();

private:
    int receive(uint8_t code, const AnswerRules &rules, bool nameRead, uint8_t *buf, int capacity,
                int *length, unsigned timeoutS, bool *eraseDone);
    void log(const char *line) const;

    RadioTransport &m_transport;
    Log m_log;
    bool m_passThrough = false;
};

}  // namespace radio
}  // namespace kite
