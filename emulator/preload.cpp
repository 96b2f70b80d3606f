// Demo mode: preloaded into the real program, KITE_EMU says what to plug:
// a comma-separated list of units, each optionally followed by @PORT (a
// port path such as 1-4.2; by default the lowest free 1-N).
//   api:MODEL[:SERIAL]  a second-generation device of that model, with its
//               radio; SERIAL is its device number (default MODEL*100000+42,
//               one more for each further unit)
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
#include <set>
#include <string>
#include <vector>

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

bool parseNumber(const std::string &text, size_t maxDigits, uint32_t *value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *value = uint32_t(std::stoul(text));
    return true;
}

// One unit of the list; null when it is not understood.
std::shared_ptr<kemu::Device> makeUnit(std::string what, int index)
{
    std::string port;
    const size_t at = what.find('@');
    if (at != std::string::npos) {
        port = what.substr(at + 1);
        what = what.substr(0, at);
    }
    std::shared_ptr<kemu::Device> device;
    uint32_t model = 0;
    if (what.rfind("api:", 0) == 0) {
        const std::string rest = what.substr(4);
        const size_t colon = rest.find(':');
        uint32_t serial = 0;
        if (!parseNumber(rest.substr(0, colon), 5, &model))
            return nullptr;
        if (colon == std::string::npos)
            serial = model * 100000 + 42 + uint32_t(index);
        else if (!parseNumber(rest.substr(colon + 1), 9, &serial) || serial / 100000 != model)
            return nullptr;
        device = kemu::makeApiDevice(serial, 2);
    } else if (what == "kite-tx") {
        device = kemu::makeKiteDevice(1);
    } else if (what == "kite-rx") {
        device = kemu::makeKiteDevice(2);
    } else if (what == "dfu") {
        device = kemu::makeDfuBootloader();
    }
    if (device && !port.empty() && !device->setPort(port))
        return nullptr;
    return device;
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
    std::vector<std::shared_ptr<kemu::Device>> units;
    bool understood = true;
    if (what != "none") {
        std::set<std::string> ports;
        int apiUnits = 0;
        size_t from = 0;
        while (understood) {
            const size_t comma = what.find(',', from);
            const std::string item = what.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            std::shared_ptr<kemu::Device> unit = makeUnit(item, item.rfind("api:", 0) == 0 ? apiUnits++ : 0);
            // Two units on one port cannot be.
            understood = unit && (item.find('@') == std::string::npos || ports.insert(unit->port()).second);
            if (understood)
                units.push_back(unit);
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    if (!understood) {
        units.clear();
        std::fprintf(stderr,
                     "kemu: KITE_EMU=%s is not understood (use a comma-separated list of api:MODEL[:SERIAL], "
                     "kite-tx, kite-rx or dfu, each with an optional @PORT such as @1-4.2; or none or "
                     "replay:FILE); the bus stays empty\n",
                     env);
    }
    kemu::setVirtualTime(false);
    kemu::setRecordLimit(kDemoRecordLimit);
    for (const auto &unit : units)
        kemu::plug(unit);
    std::fprintf(stderr, "kemu: emulated bus: %s\n", units.empty() ? "empty" : env);
}

}  // namespace
