// What a first-generation device answers libnv_kite, from the fuzzer: the
// transport's frame assembly and every query's answer reader (identity,
// versions, serial, signature, MAC registers, storage cells and their
// dump, key codes).  Inputs as in fuzzdevice.h; the library runs on the
// emulated bus on virtual time.  A libusb misuse, an answer reported longer
// than its buffer, a text left without its end or a crash is a finding.
//
// KITE_FUZZ_SEEDS=DIR writes seed inputs from sessions with the real
// emulated devices into DIR and exits.
#include "fuzzdevice.h"
#include "kite_device.h"
#include "nv_kite.h"

#include <cstring>

namespace {

void dumped(uint16_t, const uint8_t *, uint8_t datalen)
{
    if (datalen > 64)
        __builtin_trap();
}

void session(const std::shared_ptr<kemu::Device> &device)
{
    kemu::reset();
    kemu::plug(device);
    nv_kite_t kite;
    std::memset(&kite, 0, sizeof kite);
    if (nv_kite_connect(&kite) == 0) {
        nv_kite_get_info(&kite);
        nv_kite_board_serial(&kite);
        if (!std::memchr(kite.signature, 0, sizeof kite.signature) || !std::memchr(kite.error_msg, 0, sizeof kite.error_msg))
            __builtin_trap();
        uint8_t data[80];
        std::memset(data, 0xA5, sizeof data);
        nv_kite_read_mac_reg(&kite, 0x10, data, 4, 1);
        for (size_t i = 4; i < sizeof data; ++i)
            if (data[i] != 0xA5)
                __builtin_trap();
        uint8_t length = 64;
        if (nv_kite_storage_get(&kite, 0x0102, data, &length) == 0 && length > 64)
            __builtin_trap();
        nv_kite_storage_dump(&kite, dumped);
        nv_kite_send_ir_command(&kite, 0x11);
        nv_kite_disconnect(&kite);
    }
    fuzz::checkClean();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = std::getenv("KITE_FUZZ_SEEDS");
    if (!dir)
        return 0;
    for (uint8_t side : {1, 2}) {
        auto recorder = std::make_shared<fuzz::RecordingDevice>(kemu::makeKiteDevice(side));
        session(recorder);
        fuzz::writeSeed(std::string(dir) + (side == 1 ? "/tx" : "/rx"), 0, recorder->script);
    }
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    session(std::make_shared<fuzz::ScriptedDevice>(kemu::makeDescriptor(0x22CA, 0x1111, 0x0000, 0x00),
                                                   std::vector<int>{0}, data + 1, size - 1));
    return 0;
}
