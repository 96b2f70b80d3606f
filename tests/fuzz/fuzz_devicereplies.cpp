// What a device answers the manager, from the fuzzer: the API transport's
// reply matching and every command's reply reader, the LUT preset store
// read back from the device's flash, and the radio chip's answers through
// the controller's pass-through or on a first-generation device's own port.
// The product runs on the emulated bus (virtual time, so timeouts cost
// nothing); a libusb misuse, a reply stored past its buffer or a crash is
// a finding.
//
// KITE_FUZZ_SEEDS=DIR writes seed inputs from sessions with the real
// emulated devices into DIR and exits.
#include "api_device.h"
#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "fuzzdevice.h"
#include "kite_device.h"
#include "logsink.h"
#include "lutflash.h"
#include "lutpresetstore.h"
#include "presetflash.h"
#include "radiolink.h"

#include <cstring>

namespace {

class NoLog : public LogSink {
public:
    void log(const QString &) override {}
};

class NoProgress : public ImageWriteProgress {
public:
    void progress(qint64, qint64) override {}
    void eraseStarted(int, int) override {}
    int eraseFinished() override { return 0; }
    bool cancelled() override { return false; }
};

// A reply is never stored past the capacity the caller gave.
void checkedTransfer(DeviceLink &link, uint8_t cmd, int capacity)
{
    uint8_t buffer[1100];
    std::memset(buffer, 0xA5, sizeof buffer);
    int length = capacity;
    if (link.api_transfer(cmd, nullptr, 0, buffer, &length, 1000) == 0 && (length < 0 || length > capacity))
        __builtin_trap();
    for (int i = capacity; i < int(sizeof buffer); ++i)
        if (buffer[i] != 0xA5)
            __builtin_trap();
}

void radioSession(RadioLink &radio)
{
    uint8_t version[4];
    radio.readVersion1(version);
    radio.readVersion2(version);
    int side = 0;
    radio.readSide(&side);
    uint8_t data[256];
    int length = sizeof data;
    radio.paramRead(0x57, data, &length);
    length = 28;
    radio.paramRead(0x7F, data, &length);
    uint8_t name[RadioLink::NameSize];
    radio.readTxName(name);
    length = 16;
    radio.storageRead(0x0102, data, &length);
    const uint8_t value[2] = {1, 0};
    radio.registerWrite(0x169, value, 2, 0);
}

void secondGeneration(DeviceLink &link)
{
    NoLog log;
    ApiCommands commands(link);
    RadioLink radio(link, commands, log);
    if (!link.api_connect(false))
        return;
    checkedTransfer(link, kite::NV_API_CMD_GET_IDENTITY, 3);
    commands.readIdentity();
    QByteArray version;
    commands.readControllerVersion(&version);
    commands.readVideoProcessorVersion(&version);
    commands.readUsbDriverVersion(&version);
    uint8_t byte = 0;
    commands.apiAudioPhaseRead(&byte);
    commands.apiGetLutSize(&byte);
    uint8_t reply[1100];
    int length = 40;
    commands.apiCode08(reply, &length);
    length = 64;
    const uint8_t relay[4] = {1, 2, 3, 4};
    commands.apiRelay(1, 0, 2, relay, sizeof relay, reply, &length);
    radioSession(radio);
    LutPresetStore store;
    readLutPresetsFromDevice(commands, &store);
    NoProgress progress;
    const uint8_t image[300] = {1, 2, 3};
    commands.writeVideoProcessorImage(image, sizeof image, progress);
    link.api_close(true);
}

void firstGeneration(DeviceLink &link)
{
    NoLog log;
    ApiCommands commands(link);
    RadioLink radio(link, commands, log);
    if (!link.kite_connect(false))
        return;
    radioSession(radio);
    link.kite_close(true);
}

std::shared_ptr<kemu::Device> scripted(uint8_t kind, const uint8_t *data, size_t size)
{
    if (kind == 0)
        return std::make_shared<fuzz::ScriptedDevice>(kemu::makeDescriptor(0x03EB, 0x2FDE, 0x0100, 0x00),
                                                      std::vector<int>{0, 1}, data, size);
    return std::make_shared<fuzz::ScriptedDevice>(kemu::makeDescriptor(0x22CA, 0x1111, 0x0000, 0x00),
                                                  std::vector<int>{0}, data, size);
}

void session(uint8_t kind, const std::shared_ptr<kemu::Device> &device)
{
    kemu::reset();
    kemu::plug(device);
    {
        DeviceLink link;
        if (kind == 0)
            secondGeneration(link);
        else
            firstGeneration(link);
    }
    fuzz::checkClean();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("KITE_FUZZ_SEEDS");
    if (!dir)
        return 0;
    const std::pair<const char *, std::shared_ptr<kemu::Device>> models[] = {
        {"controller-rx", kemu::makeApiDevice(123200417, 2)},
        {"controller-tx", kemu::makeApiDevice(123100005, 1)},
        {"radio-tx", kemu::makeKiteDevice(1)},
        {"radio-rx", kemu::makeKiteDevice(2)},
    };
    for (const auto &m : models) {
        const uint8_t kind = std::strncmp(m.first, "radio", 5) == 0 ? 1 : 0;
        auto recorder = std::make_shared<fuzz::RecordingDevice>(m.second);
        session(kind, recorder);
        fuzz::writeSeed(std::string(dir) + "/" + m.first, kind, recorder->script);
    }
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t kind = data[0] & 1;
    session(kind, scripted(kind, data + 1, size - 1));
    return 0;
}
