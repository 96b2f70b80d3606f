// First-generation protocol: the radio engine and the device that speaks it
// on its own USB port (22CA:1111).
#pragma once

#include "kemu.h"

#include <array>
#include <map>
#include <string>

#pragma GCC visibility push(default)

namespace kemu {

// The radio chip's protocol engine.  It takes what the host writes, decodes
// the request frames (AA BB cmd L payload xor) and hands its answer blocks to
// the device that carries it.  The same engine serves a first-generation
// device and the radio behind a second-generation controller's pass-through.
//
// It knows the radio's identity, its MAC register file, the IR keys, the
// storage cells, the boot loader's application update (with the boot agent
// for old boot loaders) and the MAC update, where the radio asks for every
// chunk and takes raw data.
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
        // The radio restarts: it leaves the bus `leaveAfterMs` from now and
        // comes back `backAfterMs` later.  May be empty (nothing leaves).
        std::function<void(uint32_t leaveAfterMs, uint32_t backAfterMs)> restart;
    };

    // What runs on the radio.
    enum class Mode {
        Application,  // the radio application
        BootLoader,   // the boot loader (after EXEC_BOOTLOADER or 0x90)
        Agent,        // the boot agent, written by an old boot loader
    };

    // One application-area image: address -> byte, as written since the
    // last erase and closed by BL_FWU_COMPLETED.
    using Image = std::map<uint32_t, uint8_t>;

    KiteRadio();
    virtual ~KiteRadio();

    void setHost(Host host) { m_host = std::move(host); }
    Framing framing;

    // State the host can read; tests set it.
    uint8_t side = 1;                              // 1 TX, 2 RX
    std::array<uint8_t, 3> appVersion{{1, 0, 0}};  // Radio 1 application
    std::array<uint8_t, 4> macVersion{{2, 1, 3, 4}};  // register 0x10
    Bytes serial = Bytes(64, 0);                   // register 0x30, 64 bytes
    std::string signature = "KITE-RADIO";          // answer to 0xD4
    std::map<uint16_t, uint8_t> registers;         // the rest of the register file
    std::vector<uint8_t> irKeys;                   // key codes received

    // The register file by ranges (version, serial and the rest alike).
    Bytes registerBytes(uint32_t addr, size_t count) const;
    void setRegisterBytes(uint32_t addr, const Bytes &bytes);
    // The transmitter's on-screen name: 30 bytes from register 0x3050.
    static constexpr uint16_t NameRegister = 0x3050;
    static constexpr size_t NameLength = 30;

    // Radio parameters (command 0x03: 01 id data writes, 02 id reads; the
    // answer to a read is 02 id data).  A read of a parameter that is not
    // here is refused.  Some parameters are written under one id and read
    // under another (region 0x58 -> 0x57, name 0x159 -> 0x15A, bandwidth
    // 0x67 -> 0x5D, channels 0x167 -> 0x16B without its first byte); a
    // write updates both.  Parameter 0x169 is the trace switch: while its
    // first byte is 0 the radio puts a trace block (a foreign block,
    // B7 BB ...) in front of every answer.
    std::map<uint16_t, Bytes> parameters;
    std::vector<std::pair<uint16_t, Bytes>> parameterWrites;  // every write, in order
    bool traceOn() const;
    // A foreign block: B7 `second` 00 00 00 n, then 7n bytes.
    static Bytes foreignBlock(uint8_t n, uint8_t second = 0xBB);

    // A busy radio answers the name register in its bare form instead: 11
    // trace blocks, then one block 00 00 | 00 1E and the 30 name bytes (a
    // read), or 00 00 | 00 00 1C (a write).
    bool bareNameAnswers = false;

    std::map<uint16_t, Bytes> cells;               // storage cells
    std::map<uint16_t, Bytes> factoryCells;        // what STORAGE_RESTORE brings back
    int storagePrints = 0;

    // Restarts: 0x90, 0x92 and 0xFF answer, then the radio leaves the bus.
    uint32_t restartLeaveMs = 20;
    uint32_t restartBackMs = 3000;
    std::vector<uint8_t> restarts;                 // the restart codes, in order

    // Application update.  0x90 in the boot loader answers and stays: the
    // next system restart (0xFF) starts the application.
    Mode mode = Mode::Application;
    std::array<uint8_t, 3> bootLoaderVersion{{2, 0, 6}};  // BL_GET_CONFIG
    uint32_t agentEntry = 0x08005985;              // an image holding it is the agent
    int erases = 0;
    bool eraseDoneWithStart = false;               // ERASE_DONE in START_UPGRADE's block
    Image written;                                 // since the last erase
    std::vector<Image> completed;                  // closed by BL_FWU_COMPLETED
    std::vector<std::string> lineErrors;           // data lines that were not right
    // An accepted application or MAC image that names its version
    // (kemu::imageVersion over the bytes written, in address order) runs
    // from the next start of the application on.  Empty: nothing pending.
    Bytes nextAppVersion, nextMacVersion;

    // MAC update.  The radio asks for chunks of these sizes in turn (0 asks
    // for nothing and is followed by the next request).
    std::vector<uint16_t> daemonChunks{500};
    std::vector<uint16_t> imageChunks{1000};
    Bytes macStart;        // payload of UPDATE_MAC_START
    Bytes daemonHeader;    // the first 33 raw bytes
    Bytes daemon;          // raw daemon data
    Bytes macImage;        // raw image data
    std::vector<uint16_t> requested;  // every DATA_BYTE amount, in order
    bool macComplete = false;

    // Bytes written by the host to OUT 0x02.
    void consume(const Bytes &data);
    // Forget a half-received frame (device reset or restart); a MAC update
    // in progress is abandoned.
    void resetInput();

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

    // Queue the answer to `cmd`, with faults and framing; `trailer` (whole
    // frames) goes out in the same blocks behind it.
    bool sendAnswer(uint8_t cmd, const Bytes &payload, const Bytes &trailer = {});
    // Queue a refusal (type 2) for `cmd`, without faults.
    void sendNak(uint8_t cmd);

    Host m_host;

private:
    enum class Raw { None, Header, Daemon, Image };

    void parseFrames();
    void takeRaw(const uint8_t *data, size_t n);
    void requestNext();
    void requestChunk(const std::vector<uint16_t> &sizes, size_t &index, size_t left);
    void restartInto(uint8_t code, Mode next);
    uint8_t registerByte(uint32_t addr) const;
    void setRegisterByte(uint32_t addr, uint8_t value);
    bool unknown(uint8_t cmd);
    void dataLine(const Bytes &payload);
    bool parameter(const Bytes &payload, Bytes &reply);
    void setParameter(uint16_t id, const Bytes &data);
    bool bareName(uint8_t cmd, uint16_t addr, uint16_t count);

    Bytes m_pending;
    Raw m_raw = Raw::None;
    size_t m_rawWanted = 0;
    size_t m_daemonLength = 0;
    size_t m_imageLength = 0;
    size_t m_chunkIndex = 0;
    bool m_agentWritten = false;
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
