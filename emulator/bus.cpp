// The virtual bus, the timeline and the records.
#include "internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace kemu {
namespace detail {

// Whole milliseconds of the monotonic clock, rounded down: 12 s and 345678901 ns give 12345. Its
// zero point is arbitrary, so now() uses only the difference between two readings.
int64_t realMonoMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Calendar time, which can jump when the system clock is set. State() takes one reading at load,
// and kite_clock_wall() adds the time passed on the timeline to it.
int64_t realWallUs()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void realSleepMs(uint32_t ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // An interrupted nanosleep writes the time left back into ts, so the loop sleeps only the rest
    // and a signal does not shorten the wait.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

State::State()
{
    defaultContext.isDefault = true;
    defaultContext.alive = true;
    // Start the virtual clock where the real one is, so values look natural.
    virtualNow = realMonoMs();
    // The load pair loadNow and loadWallUs ties the timeline to wall time; lastNow is the floor
    // below which now() does not go on the real clock.
    lastNow = virtualNow;
    loadNow = virtualNow;
    loadWallUs = realWallUs();
}

State &state()
{
    // Never destroyed: threads of the host program may still call in while
    // static destructors run at exit.
    static State *s = new State;
    return *s;
}

// Takes the lock itself, unlike the helpers around it. The mutex is recursive, so a caller that
// already holds it may call this too.
size_t recordLimit()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.recordLimit;
}

// Needs the lock held. The list is not trimmed by the record limit, so it keeps each misuse until
// reset().
void misuse(const std::string &text)
{
    std::fprintf(stderr, "kemu misuse: %s\n", text.c_str());
    state().misuses.push_back(text);
}

void recordCall(const char *function)
{
    State &s = state();
    // Bounded even without a limit: a test may run long.
    const size_t limit = s.recordLimit ? std::min<size_t>(s.recordLimit, 1000000) : 1000000;
    // The call is recorded before due events run, so it is already in the list when an event's
    // callback looks.
    keepRecord(s.calls, UsbCall{function, std::this_thread::get_id()}, limit);
    runDue();
}

// In virtual time the clock stands still until something advances it. In real mode the time is
// counted from the base set by setVirtualTime(): with base 5000 taken at monotonic 8000, a reading
// at 8200 gives 5200.
int64_t now()
{
    State &s = state();
    if (s.virtualTime)
        return s.virtualNow;
    int64_t t = s.realBaseNow + (realMonoMs() - s.realBaseMono);
    if (t < s.lastNow)
        t = s.lastNow;
    s.lastNow = t;
    return t;
}

// INT64_MAX stands for an empty queue. The map is sorted by due time, then by sequence number, so
// its first key is the next event.
int64_t nextEventTime()
{
    State &s = state();
    return s.events.empty() ? INT64_MAX : s.events.begin()->first.first;
}

// Runs events due up to and including t, earliest first, those with equal times in the order they
// were scheduled. Events that a callback adds are picked up by the same loop if they fall due by
// t.
static void runUntil(int64_t t)
{
    State &s = state();
    // A callback may call reset(), which bumps the epoch. The loop then stops instead of running
    // events that belong to the new state.
    uint64_t epoch = s.epoch;
    while (!s.events.empty() && s.epoch == epoch) {
        auto it = s.events.begin();
        if (it->first.first > t)
            break;
        // The virtual clock steps to each event's due time first, so a callback that asks for
        // now() sees the moment it was scheduled for.
        if (s.virtualTime && it->first.first > s.virtualNow)
            s.virtualNow = it->first.first;
        const int64_t due = it->first.first;
        // The function is moved out and its entry erased before the call, because the callback may
        // add events or clear the whole map.
        std::function<void()> fn = std::move(it->second);
        s.events.erase(it);
        // Callbacks can nest, for example by calling advance(). Saving the outer values keeps at()
        // timing from the right event once the inner one returns.
        const bool outerInEvent = s.inEvent;
        const int64_t outerDue = s.eventDue;
        s.inEvent = true;
        s.eventDue = due;
        fn();
        s.inEvent = outerInEvent;
        s.eventDue = outerDue;
    }
}

void runDue()
{
    runUntil(now());
}

void advanceTo(int64_t t)
{
    State &s = state();
    runUntil(t);
    // INT64_MAX means run everything that is queued. The clock then stays at the last event
    // instead of jumping to the end of time.
    if (s.virtualTime && t > s.virtualNow && t != INT64_MAX)
        s.virtualNow = t;
    s.lastNow = s.virtualNow;
}

void notify()
{
    state().changed.notify_all();
}

// Drops callbacks and undelivered events, then empties the default context's descriptor so it no
// longer reads as ready. The other contexts' descriptors are closed by reset() itself.
void clearHotplug()
{
    State &s = state();
    s.hotplugCallbacks.clear();
    s.hotplugEvents.clear();
    if (s.defaultContext.eventFd >= 0) {
        uint64_t count;
        while (read(s.defaultContext.eventFd, &count, sizeof count) > 0) {
        }
    }
}

}  // namespace detail

using namespace detail;

// The mutex is recursive, so a thread holding a Lock can still call the functions of this header,
// which lock again.
Lock::Lock()
{
    state().mutex.lock();
}

Lock::~Lock()
{
    state().mutex.unlock();
}

// ---------------------------------------------------------------- the bus

static void dropDevice(libusb_device *d)
{
    // Deleting the entry also releases its reference to the model, which may be the last one.
    // unplug() therefore holds its own reference while it calls this.
    State &s = state();
    s.allDevices.erase(d);
    delete d;
}

static void tellWatchers(const std::shared_ptr<Device> &device, uint8_t address, bool arrived)
{
    State &s = state();
    BusChange change{device, address, arrived};
    // A copy: a watcher may unwatch while it is told.
    auto watchers = s.watchers;
    for (auto &w : watchers)
        w.second(change);
}

// Ids count up from 1 and are not reused, so an old id cannot remove a newer watcher. Unwatching
// an unknown id does nothing.
int watchBus(std::function<void(const BusChange &)> watcher)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const int id = s.nextWatcher++;
    s.watchers[id] = std::move(watcher);
    return id;
}

void unwatchBus(int id)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.watchers.erase(id);
}

// Checks the device, picks an address and a port, then announces it. A refused plug records a
// misuse and leaves the list of plugged devices as it was.
void plug(const std::shared_ptr<Device> &device)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!device) {
        misuse("plug of a null device");
        return;
    }
    for (const Plug &p : s.plugs) {
        if (p.model == device) {
            misuse("plug of a device that is already on the bus");
            return;
        }
    }
    // Addresses 1..127 in turn, skipping those still on the bus.
    uint8_t address = s.nextAddress;
    for (int tries = 0; tries < 127; tries++) {
        bool used = false;
        for (const Plug &q : s.plugs)
            used = used || q.address == address;
        if (!used)
            break;
        address = address >= 127 ? 1 : uint8_t(address + 1);
    }
    // The next search starts after the address just chosen, so a replugged device normally gets a
    // new one: after 5 comes 6, and after 127 comes 1.
    s.nextAddress = address >= 127 ? 1 : uint8_t(address + 1);
    // A device keeps the port it had; a new one takes the lowest free 1-N.
    if (device->port().empty()) {
        for (int n = 1; n < 256; ++n) {
            const std::string candidate = "1-" + std::to_string(n);
            bool used = false;
            for (const Plug &q : s.plugs)
                used = used || q.model->port() == candidate;
            if (!used) {
                device->setPort(candidate);
                break;
            }
        }
    } else {
        // The device itself is not in the list yet, so a match here is a different device on the
        // same port.
        for (const Plug &q : s.plugs) {
            if (q.model->port() == device->port()) {
                misuse("plug of a device on port " + device->port() + ", where another one is plugged");
                return;
            }
        }
    }
    Plug p{device, s.nextPlugId++, address};
    // The entry goes in before onPlug(), so the model already counts as plugged there. Watchers
    // hear of it only after the model is ready.
    s.plugs.push_back(p);
    device->onPlug();
    tellWatchers(device, address, true);
    notify();
}

// Does nothing for a device that is not on the bus.
void unplug(const std::shared_ptr<Device> &which)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // `which` may refer to the bus's own reference, released below.
    std::shared_ptr<Device> device = which;
    for (auto it = s.plugs.begin(); it != s.plugs.end(); ++it) {
        if (it->model != device)
            continue;
        // The id and address are copied because the erase invalidates the iterator. The function
        // also returns from inside the loop for that reason.
        uint64_t id = it->id;
        const uint8_t address = it->address;
        s.plugs.erase(it);
        // The map is keyed by context and plug id, so one plugged device can have an entry per
        // context. Entries the host still references are only marked gone and stay in allDevices.
        for (auto d = s.devices.begin(); d != s.devices.end();) {
            if (d->first.second == id) {
                libusb_device *dev = d->second;
                dev->gone = true;
                d = s.devices.erase(d);
                if (dev->hostRefs <= 0)
                    dropDevice(dev);
            } else {
                ++d;
            }
        }
        // Queued answers are lost before onUnplug() runs, so the model starts its cleanup with an
        // empty IN queue.
        device->dropIn();
        device->onUnplug();
        tellWatchers(device, address, false);
        notify();
        return;
    }
}

// The scheduled function holds a reference, which keeps the device alive while it is off the bus.
// It returns on the same port but with a new plug id, and a reset() in between cancels the return.
void restart(const std::shared_ptr<Device> &device, uint32_t backAfterMs)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    unplug(device);
    at(backAfterMs, [device] { plug(device); });
}

void restartOn(const std::shared_ptr<Device> &device, uint32_t backAfterMs, const std::string &port)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    unplug(device);
    // The port changes only at the moment of return, so port() reports the old one until then. A
    // bad path leaves the old port in place and the device still comes back.
    at(backAfterMs, [device, port] {
        if (!device->setPort(port))
            misuse("restart on " + port + ", which is no port path");
        plug(device);
    });
}

void comeBackAs(const std::shared_ptr<Device> &device, const std::shared_ptr<Device> &replacement,
                uint32_t backAfterMs)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    const std::string port = device->port();
    unplug(device);
    // A device that never had a port passes none on; plug() then keeps the replacement's own port
    // or finds a free one.
    at(backAfterMs, [replacement, port] {
        if (!port.empty())
            replacement->setPort(port);
        plug(replacement);
    });
}

// A snapshot in plug order. The references in it keep the devices alive even if they are unplugged
// afterwards.
std::vector<std::shared_ptr<Device>> pluggedDevices()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    std::vector<std::shared_ptr<Device>> out;
    for (const Plug &p : s.plugs)
        out.push_back(p.model);
    return out;
}

bool Device::plugged() const
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    for (const Plug &p : s.plugs)
        if (p.model.get() == this)
            return true;
    return false;
}

void reset()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.epoch++;
    // Pending events go first, so that no scheduled return can plug a device back in after the
    // cleanup.
    s.events.clear();
    while (!s.plugs.empty())
        unplug(s.plugs.back().model);
    // The devices its events hold go with the rest below.
    clearHotplug();
    s.hotplugSupported = true;
    for (libusb_device_handle *h : s.handles)
        delete h;
    s.handles.clear();
    // allDevices also covers devices that left the bus while the host still held references, which
    // are no longer in the devices map.
    for (libusb_device *d : s.allDevices)
        delete d;
    s.allDevices.clear();
    s.devices.clear();
    for (libusb_context *c : s.contexts) {
        if (c->eventFd >= 0)
            ::close(c->eventFd);
        delete c;
    }
    s.contexts.clear();
    // The default context is a member of State and not allocated, so it is set back in place
    // instead of deleted.
    s.defaultContext.refs = 0;
    s.defaultContext.alive = true;
    s.calls.clear();
    s.misuses.clear();
    s.recordLimit = 0;
    s.sliceMs = 2;
    setVirtualTime(true);
    notify();
}

// ---------------------------------------------------------------- time

void setVirtualTime(bool on)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (on == s.virtualTime)
        return;
    // Read under the old mode, before the flag changes, so the timeline continues from the same
    // value in either direction.
    int64_t t = now();
    if (on) {
        s.virtualNow = t;
    } else {
        s.realBaseNow = t;
        s.realBaseMono = realMonoMs();
    }
    s.lastNow = t;
    s.virtualTime = on;
    notify();
}

bool virtualTime()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.virtualTime;
}

int64_t nowMs()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return now();
}

// In virtual time this returns at once after running the events on the way. On the real clock it
// sleeps without its lock, so other threads can get in, then runs what fell due.
void advance(uint32_t ms)
{
    State &s = state();
    std::unique_lock<std::recursive_mutex> lock(s.mutex);
    if (s.virtualTime) {
        advanceTo(s.virtualNow + ms);
        return;
    }
    lock.unlock();
    realSleepMs(ms);
    lock.lock();
    runDue();
}

void at(uint32_t afterMs, std::function<void()> fn)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Inside an event the delay counts from the due time. An event due at 100 that runs late at
    // 130 and asks for 50 ms schedules for 150, not 180.
    const int64_t from = s.inEvent ? s.eventDue : now();
    s.events.emplace(std::make_pair(from + afterMs, s.nextEventSeq++), std::move(fn));
    notify();
}

// Used only in virtual time; on the real clock kite_clock_wait_slice_ms() returns the full wait.
void setWaitSliceMs(uint32_t ms)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.sliceMs = ms;
}

// ---------------------------------------------------------------- records

void setRecordLimit(size_t entries)
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.recordLimit = entries;
}

size_t recordLimit()
{
    return detail::recordLimit();
}

std::vector<UsbCall> calls()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.calls;
}

void clearCalls()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.calls.clear();
}

std::vector<std::string> misuses()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.misuses;
}

// Closed handles remain in the list until reset(), so they have to be filtered out here.
int openHandles()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    int n = 0;
    for (const libusb_device_handle *h : s.handles)
        if (!h->closed)
            n++;
    return n;
}

// The default context counts its init calls, while each explicit context adds one as long as it is
// alive.
int contextReferences()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    int n = s.defaultContext.refs;
    for (const libusb_context *c : s.contexts)
        if (c->alive)
            n++;
    return n;
}

// Sums references, not devices: one device referenced three times adds 3, also after it has left
// the bus.
int deviceReferences()
{
    State &s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    int n = 0;
    for (const libusb_device *d : s.allDevices)
        n += d->hostRefs;
    return n;
}

}  // namespace kemu
