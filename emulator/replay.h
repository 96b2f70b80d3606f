// A recorded run played back as units on the virtual bus: every unit of the
// recording (docs/recordings.md) becomes an emulated device with the
// recorded identity, which answers each request with what the recorded unit
// answered to the same bytes at that point of the run.
//
// Matching: the request is looked for among the recorded requests of units
// with the same identity, first the next one after the last match, then
// the nearest later one, then the nearest earlier one.  The IN transfers the
// recorded unit delivered after that request (until its next request) are
// queued, each as long after the request as it came in the recording.  A
// request that was never recorded gets no answer and is kept, once, for
// the report at the end.  Plugs and unplugs (a unit listed, gone, or failing
// with LIBUSB_ERROR_NO_DEVICE) happen as long after the request before them
// as they did in the recording.
#pragma once

#include "kemu.h"

#include <memory>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace kemu {

class Replay {
public:
    ~Replay();
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    // Reads a recording whole; null with a message (naming the line) for a
    // file that is not a complete recording.
    static std::shared_ptr<Replay> load(const std::string &path, std::string *error);
    static std::shared_ptr<Replay> parse(const std::string &text, std::string *error);

    // Puts the units on the bus as the recording starts; the rest follows
    // the host's requests.  Once only.
    void start();

    struct UnitInfo {
        int id;
        libusb_device_descriptor descriptor;
        std::vector<int> interfaces;
        std::shared_ptr<Device> device;
    };
    const std::vector<UnitInfo> &units() const;
    size_t transfers() const;  // transfer lines read
    // Requests no recorded request matched, each once, in the order first
    // seen.
    std::vector<Bytes> unmatched() const;
    // The same as text for the end of a run ("" when every request matched).
    std::string report() const;

    struct Data;

private:
    Replay();
    std::shared_ptr<Data> d;
};

}  // namespace kemu

#pragma GCC visibility pop
