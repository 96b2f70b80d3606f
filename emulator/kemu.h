// The USB device emulator: a virtual bus behind the libusb-1.0 API.
//
// libkiteemu exports the libusb functions the product uses (with the ABI of
// the installed <libusb-1.0/libusb.h>) and the clock functions of
// kite_clock.h.  Test programs link it where programs link libusb and the
// real clock; the product code is the same.  This header is the test side:
// plugging devices, faults, records and the virtual timeline.
//
// Locking: the whole emulator runs under one recursive lock.  Device model
// callbacks are called with it held; everything in this header takes it.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Everything declared here is the emulator's public interface.
#pragma GCC visibility push(default)

namespace kemu {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- faults

enum class FaultKind {
    Silent,          // the command gets no answer at all
    Late,            // the answer comes `delayMs` after the request
    OtherCodeFirst,  // an answer for `otherCode` comes first, then the real one
    Split,           // the answer is cut into IN transfers of at most `splitAt` bytes
    StaleBefore,     // the IN transfers in `stale` come before the answer
    Nak,             // first generation: a refusal (type 2) instead of the answer
    WrongLength,     // the answer payload is cut or zero-padded to `length` bytes
    Unplug,          // the device leaves the bus on receiving the command
    Restart,         // the device leaves the bus and comes back after `delayMs`
    Foreign,         // first generation: a foreign block (B7 BB ..., n = `length`) comes first
    EmptyLength,     // first generation: an empty answer carries the length byte 0x8E
};

// The models decide what a fault means in their protocol: Split cuts an API
// reply byte-wise, but a first-generation answer into blocks of at most
// `splitAt` frame bytes, each block keeping its head and tail bytes;
// WrongLength rebuilds the answer with the payload (and its length field) cut
// or zero-padded; OtherCodeFirst sends an empty answer for `otherCode`;
// Foreign sends a block of 7 * `length` + 6 bytes that starts B7 BB, the way
// the radio's trace output looks.  On a controller in radio pass-through,
// faults match the radio's command codes.
struct Fault {
    FaultKind kind = FaultKind::Silent;
    int code = -1;            // command code it applies to; -1 for every command
    int times = -1;           // number of answers it affects; -1 for all
    int after = 0;            // answers to `code` that go out unharmed before it applies
    uint32_t delayMs = 0;     // Late, Restart
    int otherCode = 0;        // OtherCodeFirst
    size_t splitAt = 0;       // Split
    std::vector<Bytes> stale; // StaleBefore
    int length = 0;           // WrongLength
};

// ---------------------------------------------------------------- devices

// One emulated USB device.  Models derive from it, decode what the host
// writes to OUT 0x02 and queue their answers for IN 0x81.
class Device : public std::enable_shared_from_this<Device> {
public:
    Device(const libusb_device_descriptor &descriptor, std::vector<int> interfaces);
    virtual ~Device();

    const libusb_device_descriptor &descriptor() const { return m_descriptor; }
    const std::vector<int> &interfaces() const { return m_interfaces; }
    bool hasInterface(int number) const;
    bool plugged() const;

    // Every bulk OUT transfer the host made, in order (a zero-length packet is
    // an empty element), and every complete request frame the model decoded.
    std::vector<Bytes> outTransfers() const;
    std::vector<Bytes> frames() const;
    void clearRecords();

    void addFault(const Fault &fault);
    void clearFaults();
    // OUT transfers fail: after `after` more have gone through, the next
    // `times` return `error` (a libusb code) and reach neither the model nor
    // the record.  clearFaults() ends it too.
    void failOut(int error, int after = 0, int times = 1);

    // Frames the model refused (bad prefix, bad checksum) and command codes
    // it does not know (they get no answer).
    std::vector<Bytes> badFrames() const;
    std::vector<int> unknownCommands() const;

    // The interface that owns the bulk endpoints 0x02 and 0x81 (default: the
    // last one in the list).  Transfers need it claimed; -1: any interface.
    int endpointInterface() const { return m_endpointInterface; }
    // Make libusb_open fail with LIBUSB_ERROR_ACCESS, or every claim with
    // `error` (by default LIBUSB_ERROR_BUSY: another program holds the
    // device).
    void refuseOpen(bool on);
    void refuseClaims(bool on, int error = LIBUSB_ERROR_BUSY);
    int claimError() const;
    bool opensRefused() const;
    bool claimsRefused() const;
    // A kernel driver bound to `interface`: claims fail with
    // LIBUSB_ERROR_BUSY until it is detached; attached again, it is back.
    void bindKernelDriver(int interface, bool bound = true);
    bool kernelDriverBound(int interface) const;

    // Where the device is plugged: a port path "BUS-PORT[.PORT...]" (for
    // example "1-4.2") as libusb_get_bus_number and libusb_get_port_numbers
    // report it.  A device without one gets the lowest free "1-N" when it is
    // plugged; it keeps its port across restarts.  False for a text that is
    // no port path (bus 1..255, 1 to 7 ports of 1..255).
    bool setPort(const std::string &path);
    std::string port() const;

    // Host side, called by the bus with the lock held.
    virtual void onOut(const Bytes &data) = 0;
    virtual void onReset() {}
    virtual void onPlug() {}    // plugged, or back from a restart
    virtual void onUnplug() {}

    // Taken by the bus: IN transfers ready at or before `now`.
    bool hasInAt(int64_t now) const;
    int64_t nextInTime() const;  // INT64_MAX when nothing is queued
    Bytes takeIn(size_t maxLen);
    void dropIn();               // an unplug or reset loses what was queued

    // How answerWith() builds the variants of an answer that faults ask for.
    // Every member may be empty: OtherCodeFirst and Foreign then queue
    // nothing first, Nak queues nothing, Split cuts the transfers byte-wise,
    // WrongLength and EmptyLength leave the answer as it is.
    struct AnswerPlan {
        std::function<std::vector<Bytes>(int code)> makeAnswer;  // OtherCodeFirst
        std::function<std::vector<Bytes>()> nak;                  // Nak
        std::function<std::vector<Bytes>(size_t n)> split;       // Split at n bytes
        std::function<std::vector<Bytes>(int length)> withLength; // WrongLength
        std::function<std::vector<Bytes>(int n)> foreign;         // Foreign
        std::function<std::vector<Bytes>()> emptyLength;          // EmptyLength
    };

protected:
    // Queue one IN transfer that becomes readable `delayMs` from now.
    void queueIn(Bytes data, uint32_t delayMs = 0);
    // Record one decoded request frame.
    void recordFrame(const Bytes &frame);
    // Answer `code` with the transfers `answer`, applying the faults that
    // match it.  `makeAnswer(code)` builds the answer for another code
    // (OtherCodeFirst); `nak` builds a refusal (Nak).  Returns false when a
    // fault swallowed the answer (Silent, Unplug, Restart).
    bool answer(int code, std::vector<Bytes> transfers,
                const std::function<std::vector<Bytes>(int)> &makeAnswer = {},
                const std::function<std::vector<Bytes>()> &nak = {});
    // The same with every variant under the model's control (see AnswerPlan).
    bool answerWith(int code, std::vector<Bytes> transfers, const AnswerPlan &plan);
    // Fault that applies to `code` now, consuming one of its `times`.
    bool takeFault(int code, Fault *out);
    void recordBadFrame(const Bytes &frame);
    void recordUnknown(int code);
    void setEndpointInterface(int number) { m_endpointInterface = number; }

private:
    struct InItem {
        int64_t readyAt;
        Bytes data;
    };
    libusb_device_descriptor m_descriptor;
    std::vector<int> m_interfaces;
    std::deque<InItem> m_in;
    std::vector<Bytes> m_out;
    std::vector<Bytes> m_frames;
    std::vector<Fault> m_faults;
    std::vector<Bytes> m_badFrames;
    std::vector<int> m_unknown;
    int m_endpointInterface = -1;
    bool m_refuseOpen = false;
    bool m_refuseClaims = false;
    int m_claimError = LIBUSB_ERROR_BUSY;
    std::set<int> m_kernelDrivers;
    int m_outError = 0;
    int m_outFailAfter = 0;
    int m_outFailTimes = 0;
    uint8_t m_bus = 0;            // 0: no port yet
    std::vector<uint8_t> m_ports;
    friend struct BusAccess;
};

// ---------------------------------------------------------------- the bus

// Holds the emulator's lock: for tests that change a plugged device's state
// while another thread uses it.  Do not make a blocking libusb read while
// holding it in real-time mode: the wait could not let other threads in.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
};

// Back to a clean state: every device unplugged, records and misuse cleared,
// virtual time on, the virtual clock kept where it is (it never goes back).
void reset();

// Plug a device in; it appears at the end of the device list with a new
// address.  Plugging a device that is already on the bus is a misuse.
void plug(const std::shared_ptr<Device> &device);
// The device leaves the bus: open handles fail with LIBUSB_ERROR_NO_DEVICE,
// queued IN data is lost.
void unplug(const std::shared_ptr<Device> &device);
// Leave the bus now and come back `backAfterMs` later as a new device.
void restart(const std::shared_ptr<Device> &device, uint32_t backAfterMs);
std::vector<std::shared_ptr<Device>> pluggedDevices();
// The same as restart(), coming back on another port.
void restartOn(const std::shared_ptr<Device> &device, uint32_t backAfterMs, const std::string &port);
// `device` leaves the bus now; `replacement` appears on its port
// `backAfterMs` later (a controller that comes back as its bootloader).
void comeBackAs(const std::shared_ptr<Device> &device, const std::shared_ptr<Device> &replacement,
                uint32_t backAfterMs);
// Reads a port path; false when it is none.
bool parsePort(const std::string &path, uint8_t *bus, std::vector<uint8_t> *ports);

// A device that joined or left the bus, and its address there.
struct BusChange {
    std::shared_ptr<Device> device;
    uint8_t address = 0;
    bool arrived = false;
};
// Called with the lock held after every plug and unplug, on the thread that
// made it (hotplug of the libusb layer, the usbdevfs front end).  A watcher
// must not plug or unplug devices itself.  Watchers outlive reset().
int watchBus(std::function<void(const BusChange &)> watcher);
void unwatchBus(int id);

// ---------------------------------------------------------------- time

// Virtual time (the default) or the real clock (for demos).
void setVirtualTime(bool on);
bool virtualTime();
int64_t nowMs();
// Move virtual time forward, running the events that fall due on the way.
void advance(uint32_t ms);
// Run `fn` (with the lock held) `afterMs` from now on the device timeline.
void at(uint32_t afterMs, std::function<void()> fn);
// Real milliseconds a virtual timed wait may block (default 2), whatever
// its length on the virtual clock: one that runs out still moves the clock
// by its own length.  A slice longer than the waits leaves only a wake-up to
// end them while a test runs.
void setWaitSliceMs(uint32_t ms);
// Timed waits of device code (kite_clock_wait_slice_ms, then
// kite_clock_wait_done) since the emulator was loaded: begun, run out, and
// ended early by a wake-up.  A test learns from `begun` that the wait it
// means to end has started; reset() leaves the counts, compare them.
struct WaitCounts {
    uint64_t begun = 0;
    uint64_t timedOut = 0;
    uint64_t woken = 0;
};
WaitCounts waitCounts();

// ---------------------------------------------------------------- records

// Entries each record keeps (the call record, and per device the OUT
// transfers, frames, bad frames and unknown codes): when a record is full
// its older half is dropped. 0, the default after reset(), keeps every
// entry (the call record is held to a million in any case). The demo mode
// sets a limit: it runs for hours and nobody reads its records.
void setRecordLimit(size_t entries);
size_t recordLimit();

struct UsbCall {
    std::string function;
    std::thread::id thread;
};
std::vector<UsbCall> calls();
void clearCalls();

// Misuse of the libusb API (transfer on an unclaimed interface, a handle used
// after close, a second claim, unbalanced init/exit, ...).  Each one is also
// printed to stderr as it happens.
std::vector<std::string> misuses();

// Whether libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) says yes (the
// default; reset() turns it on again).  Off, registering a hotplug callback
// fails with LIBUSB_ERROR_NOT_SUPPORTED, as on platforms without hotplug.
void setHotplugSupport(bool on);
// Hotplug callbacks registered and not yet deregistered.
int hotplugCallbacks();

int openHandles();          // handles opened and not yet closed
int contextReferences();    // libusb_init calls not yet matched by libusb_exit
int deviceReferences();     // libusb_device references still held by the host

// ---------------------------------------------------------------- models

// A full-speed device descriptor with one configuration.
libusb_device_descriptor makeDescriptor(uint16_t vendor, uint16_t product, uint16_t release, uint8_t deviceClass);

// Emulated firmware images name the version they install with the text
// "KEMU-VERSION " followed by dotted decimal numbers, anywhere in the image
// (in the data of a HEX text).  Reads the first `parts` numbers of the first
// marker; false when there is none or it has fewer numbers.
constexpr char VersionMarker[] = "KEMU-VERSION ";
bool imageVersion(const Bytes &image, size_t parts, Bytes *version);

// The four identities.  Each factory returns an unplugged device.
std::shared_ptr<Device> makeDfuBootloader();  // 03EB:2FDE release 0x0004, presence only
std::shared_ptr<Device> makeVideoFunction();  // 04B4:00F9 class 0xEF, presence only

}  // namespace kemu

#pragma GCC visibility pop
