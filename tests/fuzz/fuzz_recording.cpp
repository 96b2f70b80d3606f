// Recordings given to the replay: any bytes must be read as a recording or
// refused with a message, never crash; one that reads is played to the
// manager's device link (both generations' connects and a few requests),
// which must leave libusb clean whatever the units do.
#include "devicelink.h"
#include "fuzzdevice.h"
#include "replay.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string error;
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::shared_ptr<kemu::Replay> replay = kemu::Replay::parse(text, &error);
    if (!replay) {
        if (error.empty())
            __builtin_trap();  // a refusal always says why
        return 0;
    }
    replay->start();
    {
        DeviceLink link;
        for (int pass = 0; pass < 2; ++pass) {
            if (link.api_connect(true)) {
                uint8_t reply[64];
                for (uint8_t cmd : {0x02, 0x10, 0x20, 0x00}) {
                    int length = sizeof reply;
                    link.api_transfer(cmd, nullptr, 0, reply, &length, 1000);
                }
                link.api_close(true);
            } else if (link.kite_connect(true)) {
                link.kite_close(true);
            }
            link.probe_video_device();
            kemu::advance(2000);
        }
    }
    replay->report();
    fuzz::checkClean();
    replay.reset();
    kemu::reset();
    return 0;
}
