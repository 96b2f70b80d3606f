// Second-generation controller (03EB:2FDE): API frames on interface 1, and
// the radio pass-through to a first-generation radio engine.
#pragma once

#include "kemu.h"
#include "kite_device.h"

#include <map>

#pragma GCC visibility push(default)

namespace kemu {

class ApiDevice : public Device {
public:
    ApiDevice(uint32_t deviceNumber, uint8_t revision);

    // State the host can read; tests set it.
    uint32_t deviceNumber;
    uint8_t revision;
    bool passThrough = false;  // OUT data goes to `radio` while on

    // Versions (0x10, 0x20, 0x40) and settings.
    Bytes controllerVersion{1, 6};
    Bytes videoProcessorVersion{2, 2, 1};
    Bytes usbDriverVersion{1, 0, 3};
    uint8_t fanMode = 0;           // last written with 0x03
    int fanWrites = 0;
    uint8_t audioPhase = 0;        // 0x04
    int audioWrites = 0;
    uint8_t lutSize = 33;          // 0x28
    int settingsChanged = 0;       // 0x27
    int upgradeModes = 0;          // 0x14
    int radioRestarts = 0;         // 0x35
    int restarts = 0;              // 0x15
    // 0x15: the device leaves the bus shortly after its answer and comes
    // back, re-enumerated, this much later.
    uint32_t restartBackAfterMs = 3000;

    // The three image writes as received.  Each start command begins a new
    // capture; the end command closes it.
    struct ImageWrite {
        bool started = false;
        bool ended = false;
        uint32_t announced = 0;      // length (0x21, 0x41) or checksum (0x11)
        Bytes data;
        int chunks = 0;
        size_t largestChunk = 0;
        int starts = 0;              // start commands seen, retries included
    };
    ImageWrite controllerWrite, videoProcessorWrite, usbDriverWrite;
    // Set by 0x13: the CRC-16/ARC of the received image padded with 0xFF to
    // 64 KiB equals the checksum of 0x11.
    bool controllerChecksumOk = false;
    // An accepted image (checksum or length right) that names its version
    // (kemu::imageVersion) installs it: the component reports it from the
    // next start of the device on.  Empty: nothing pending.
    Bytes nextControllerVersion, nextVideoProcessorVersion, nextUsbDriverVersion;

    // The 8 MiB LUT flash (0x50..0x56).  A write opens with the data base
    // and erases from there to the end.
    static constexpr uint32_t FlashSize = 8u << 20;
    Bytes lutFlash;
    bool flashWriting = false;
    bool flashReading = false;
    uint32_t flashCursor = 0;
    uint32_t flashBase = 0;
    int flashWrites = 0;           // completed (0x53)
    int flashMisuse = 0;           // data or reads outside an open write/read, or out of range

    // The storage cells of the transmitter linked over the radio, reached
    // with the relay (0x06: s0 s1 s2 L data): 2 0 cell reads the cell,
    // 1 1 cell writes it and answers what was stored; anything else echoes
    // the data.
    std::map<uint8_t, Bytes> linkedTxCells;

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
