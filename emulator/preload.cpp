// Demo mode: preloaded into the real program, KITE_EMU says what to plug.
//   api:MODEL   a second-generation device of that model, with its radio
//   kite-tx     a first-generation transmitter; kite-rx a receiver
//   dfu         the controller's DFU bootloader
//   none        an empty bus
//   replay:FILE the units of a recording, answering as they did in it
#include "api_device.h"
#include "kite_device.h"
#include "replay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What each record of the demo keeps: enough to look at the last minutes
// in a debugger, a few hundred kilobytes at most.
constexpr size_t kDemoRecordLimit = 2048;

// Never destroyed: the report at exit runs after static destructors may have.
std::shared_ptr<kemu::Replay> *g_replay = nullptr;

// What the recording could not answer, said once when the program ends.
void reportReplay()
{
    if (!g_replay)
        return;
    const std::string report = (*g_replay)->report();
    if (!report.empty())
        std::fprintf(stderr, "kemu replay: %s", report.c_str());
}

bool parseModel(const std::string &text, uint32_t *model)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *model = uint32_t(std::stoul(text));
    return true;
}

__attribute__((constructor)) void plugFromEnvironment()
{
    const char *env = std::getenv("KITE_EMU");
    if (!env)
        return;
    std::string what(env);
    if (what.rfind("replay:", 0) == 0) {
        std::string error;
        std::shared_ptr<kemu::Replay> replay = kemu::Replay::load(what.substr(7), &error);
        if (!replay) {
            // A program that waits for a unit that cannot come helps nobody.
            std::fprintf(stderr, "kemu: cannot replay %s\n", error.c_str());
            std::exit(2);
        }
        kemu::setVirtualTime(false);
        kemu::setRecordLimit(kDemoRecordLimit);
        g_replay = new std::shared_ptr<kemu::Replay>(replay);
        replay->start();
        std::atexit(reportReplay);
        std::fprintf(stderr, "kemu: emulated bus: %zu unit(s) of %s (%zu transfers)\n", replay->units().size(),
                     what.substr(7).c_str(), replay->transfers());
        return;
    }
    std::shared_ptr<kemu::Device> device;
    uint32_t model = 0;
    if (what.rfind("api:", 0) == 0 && parseModel(what.substr(4), &model)) {
        device = kemu::makeApiDevice(model * 100000 + 42, 2);
    } else if (what == "kite-tx") {
        device = kemu::makeKiteDevice(1);
    } else if (what == "kite-rx") {
        device = kemu::makeKiteDevice(2);
    } else if (what == "dfu") {
        device = kemu::makeDfuBootloader();
    } else if (what != "none") {
        std::fprintf(stderr,
                     "kemu: KITE_EMU=%s is not understood (use api:MODEL, kite-tx, kite-rx, dfu, none or replay:FILE); "
                     "the bus stays empty\n",
                     env);
    }
    kemu::setVirtualTime(false);
    kemu::setRecordLimit(kDemoRecordLimit);
    if (device)
        kemu::plug(device);
    std::fprintf(stderr, "kemu: emulated bus: %s\n", device ? env : "empty");
}

}  // namespace
