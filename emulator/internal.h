// Emulator internals shared by the bus, the libusb layer and the clock.
// Nothing here is exported.
#pragma once

#include "kemu.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct libusb_context {
    bool isDefault = false;
    bool alive = true;
    int refs = 0;  // the default context counts its libusb_init calls
    int eventFd = -1;  // readable while hotplug events wait to be handled
};

struct libusb_device {
    libusb_context *ctx = nullptr;
    std::shared_ptr<kemu::Device> model;
    uint64_t plugId = 0;
    uint8_t address = 0;
    int hostRefs = 0;
    bool gone = false;
};

struct libusb_device_handle {
    libusb_device *dev = nullptr;
    bool closed = false;
    std::set<int> claimed;
};

namespace kemu {

namespace detail {

// Appends to a record; with a limit set, the oldest half goes when the
// record is full (so a long demo keeps between limit/2 and limit entries).
template <class T, class V>
void keepRecord(std::vector<T> &record, V &&value, size_t limit)
{
    if (limit > 0 && record.size() >= limit)
        record.erase(record.begin(), record.begin() + long(record.size() - limit / 2));
    record.push_back(std::forward<V>(value));
}

size_t recordLimit();

}  // namespace detail

struct BusAccess {
    static uint8_t bus(const Device &d) { return d.m_bus; }
    static const std::vector<uint8_t> &ports(const Device &d) { return d.m_ports; }
    static void recordOut(Device &d, const Bytes &data) { detail::keepRecord(d.m_out, data, detail::recordLimit()); }
    // The error of an OUT transfer that Device::failOut() makes fail, or 0.
    static int outFailure(Device &d)
    {
        if (d.m_outFailTimes <= 0)
            return 0;
        if (d.m_outFailAfter > 0) {
            --d.m_outFailAfter;
            return 0;
        }
        --d.m_outFailTimes;
        return d.m_outError;
    }
};

namespace detail {

struct Plug {
    std::shared_ptr<Device> model;
    uint64_t id;
    uint8_t address;
};

struct State {
    std::recursive_mutex mutex;
    std::condition_variable_any changed;  // real-time waits watch the bus

    // Bus.
    std::vector<Plug> plugs;
    uint64_t nextPlugId = 1;
    uint8_t nextAddress = 1;
    std::map<std::pair<libusb_context *, uint64_t>, libusb_device *> devices;
    std::set<libusb_device *> allDevices;
    std::vector<libusb_device_handle *> handles;
    std::vector<libusb_context *> contexts;  // explicit ones, dead ones too
    libusb_context defaultContext;
    uint64_t epoch = 0;  // bumped by reset(): waits in progress give up
    std::map<int, std::function<void(const BusChange &)>> watchers;
    int nextWatcher = 1;

    // Timeline.
    bool virtualTime = true;
    int64_t virtualNow = 0;
    int64_t realBaseMono = 0;  // real mode: now = realBaseNow + mono - realBaseMono
    int64_t realBaseNow = 0;
    int64_t lastNow = 0;
    int64_t loadNow = 0;
    int64_t loadWallUs = 0;
    uint32_t sliceMs = 2;
    uint64_t nextEventSeq = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> events;
    // While an event runs: the time it was due.  On the real clock events
    // run when the host next calls in, maybe late; what they schedule is
    // timed from when they were due, as on a device that keeps its own time.
    bool inEvent = false;
    int64_t eventDue = 0;

    // Hotplug: the callbacks hosts registered, and the events waiting for
    // the host's next libusb_handle_events*.
    struct HotplugCallback {
        libusb_context *ctx;
        int events;
        int vendor, product, deviceClass;
        libusb_hotplug_callback_fn fn;
        void *user;
    };
    struct HotplugEvent {
        libusb_context *ctx;
        int handle;
        libusb_device *device;  // holds a reference until delivered
        libusb_hotplug_event event;
    };
    bool hotplugSupported = true;
    std::map<int, HotplugCallback> hotplugCallbacks;
    int nextHotplugHandle = 1;
    std::vector<HotplugEvent> hotplugEvents;
    int hotplugWatcher = 0;

    // Records.
    std::vector<UsbCall> calls;
    std::vector<std::string> misuses;
    size_t recordLimit = 0;  // 0: unlimited (tests); a demo sets one

    State();
};

State &state();

// Every helper below expects the lock to be held.
void misuse(const std::string &text);
void recordCall(const char *function);
int64_t now();
int64_t nextEventTime();
void runDue();               // events whose time has come
void advanceTo(int64_t t);   // virtual time: move forward running events
void notify();
// Forget the hotplug callbacks and the events not yet delivered.
void clearHotplug();

// Real clock, never the exported kite_clock_* (a program that preloads the
// emulator may bring its own).
int64_t realMonoMs();
int64_t realWallUs();
void realSleepMs(uint32_t ms);

}  // namespace detail
}  // namespace kemu
