// The libusb-1.0 functions the product uses, on the virtual bus.
#include "internal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

using namespace kemu;
using namespace kemu::detail;

namespace {

using UsbLock = std::unique_lock<std::recursive_mutex>;

// Two digits is a minimum, not a limit: 0x81 gives "0x81", and a full 32-bit value needs 11 bytes
// with its terminator, which the buffer holds.
std::string hex(int v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%02x", unsigned(v));
    return buf;
}

// The context a call means; null (with a misuse) when it may not be used.
libusb_context *context(libusb_context *ctx, const char *function)
{
    State &s = state();
    if (!ctx) {
        if (s.defaultContext.refs <= 0) {
            misuse(std::string(function) + " on the default context before libusb_init");
            return nullptr;
        }
        return &s.defaultContext;
    }
    if (ctx == &s.defaultContext)
        return ctx;
    // Contexts made by libusb_init stay in this list after libusb_exit with `alive` cleared. That
    // lets a late use be told apart from a pointer that was never a context.
    for (libusb_context *c : s.contexts) {
        if (c == ctx) {
            if (!c->alive) {
                misuse(std::string(function) + " on a context after libusb_exit");
                return nullptr;
            }
            return c;
        }
    }
    misuse(std::string(function) + " on an unknown context");
    return nullptr;
}

// Looks the pointer up without following it, so a device that was already deleted can be passed
// in. unref and libusb_exit take a device out of allDevices before deleting it, which keeps this
// test valid.
bool knownDevice(libusb_device *dev, const char *function)
{
    if (dev && state().allDevices.count(dev))
        return true;
    misuse(std::string(function) + (dev ? " on a freed or unknown device" : " on a null device"));
    return false;
}

// 0 when the handle may be used; otherwise the libusb error to return.
int checkHandle(libusb_device_handle *h, const char *function)
{
    State &s = state();
    bool known = false;
    // Only the pointer is compared here; h may be followed only once it has been found in the
    // list.
    for (libusb_device_handle *x : s.handles)
        if (x == h)
            known = true;
    if (!h || !known) {
        misuse(std::string(function) + (h ? " on an unknown handle" : " on a null handle"));
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // This must come before the look at h->dev, because libusb_close sets dev to null. A closed
    // handle is a misuse, while a handle whose device has left is an ordinary NO_DEVICE without a
    // report.
    if (h->closed) {
        misuse(std::string(function) + " on a handle after libusb_close");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    return 0;
}

// Gives back one host reference. The object is deleted only when the count reaches zero and the
// device is gone; a device still on the bus stays in s.devices with zero references and is handed
// out again by deviceFor. Callers must not touch dev afterwards unless they hold another
// reference.
void unref(libusb_device *dev, const char *function)
{
    if (dev->hostRefs <= 0) {
        misuse(std::string(function) + ": device reference count below zero");
        return;
    }
    if (--dev->hostRefs == 0 && dev->gone) {
        state().allDevices.erase(dev);
        delete dev;
    }
}

// Keeps one libusb_device per context and plug id, so listing the bus twice yields the same
// pointer, while two contexts get different objects for the same plug. No reference is taken here:
// a caller that hands the device to the host must raise hostRefs itself.
libusb_device *deviceFor(libusb_context *ctx, const Plug &p)
{
    State &s = state();
    auto key = std::make_pair(ctx, p.id);
    auto it = s.devices.find(key);
    if (it != s.devices.end())
        return it->second;
    libusb_device *d = new libusb_device;
    d->ctx = ctx;
    d->model = p.model;
    d->plugId = p.id;
    d->address = p.address;
    s.devices[key] = d;
    s.allDevices.insert(d);
    return d;
}

// On success the handle holds a device reference, which libusb_close gives back. On failure no
// handle is made and `*out` is left as it was, so the caller must look at the return code first.
int openDevice(libusb_device *dev, libusb_device_handle **out)
{
    State &s = state();
    if (dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (dev->model->opensRefused())
        return LIBUSB_ERROR_ACCESS;
    libusb_device_handle *h = new libusb_device_handle;
    h->dev = dev;
    dev->hostRefs++;
    s.handles.push_back(h);
    *out = h;
    return 0;
}

// Waits for the next IN block in a loop: look for a due block, check the deadline, then move to
// the next moment at which something can happen. With a timeout of 50 at time 100 and a block due
// at 120, the clock goes to 120 and the next pass takes the block. The caller holds `lock` and has
// checked the handle, endpoint and claim.
int bulkIn(libusb_device_handle *h, unsigned char *data, int length, int *transferred,
           unsigned int timeout, UsbLock &lock)
{
    State &s = state();
    const uint64_t epoch = s.epoch;
    std::shared_ptr<Device> keep = h->dev->model;  // a reset may drop the bus's reference
    Device &model = *keep;
    // A timeout of 0 means no limit, as in libusb, and is represented by the largest time value.
    const int64_t deadline = timeout ? now() + int64_t(timeout) : INT64_MAX;
    for (;;) {
        // Checked on every pass, since the bus may change during a wait. The epoch is compared
        // first, so h is not followed when it differs.
        if (s.epoch != epoch || h->dev->gone)
            return LIBUSB_ERROR_NO_DEVICE;
        int64_t t = now();
        // Data is tested before the deadline, so a block due exactly at the deadline is still
        // delivered instead of timing out.
        if (model.hasInAt(t)) {
            Bytes got = model.takeIn(size_t(length));
            if (!got.empty())
                std::memcpy(data, got.data(), got.size());
            if (transferred)
                *transferred = int(got.size());
            return 0;
        }
        if (t >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
        // The bus's own next event counts too, because it may unplug the device or make it answer
        // before the block or the deadline is due.
        int64_t next = std::min({model.nextInTime(), nextEventTime(), deadline});
        if (s.virtualTime) {
            // In virtual time nothing but this thread's clock step moves things along, so an
            // endless read with no event ahead would hang. It is reported and ended as a timeout.
            if (next == INT64_MAX) {
                misuse("libusb_bulk_transfer: IN read without a timeout and nothing will ever come");
                return LIBUSB_ERROR_TIMEOUT;
            }
            advanceTo(next);
        } else {
            // Waiting on the condition gives up the lock, so other threads can plug, unplug or
            // write meanwhile. A wake-up proves nothing by itself; the loop checks everything
            // again.
            if (next == INT64_MAX)
                s.changed.wait(lock);
            else if (next > t)
                s.changed.wait_for(lock, std::chrono::milliseconds(next - t));
            runDue();
        }
    }
}

// ---------------------------------------------------------------- hotplug

int eventFdOf(libusb_context *c)
{
    // Created on first need and then kept for the context. Non-blocking mode matters: the event
    // loop reads the descriptor even when nothing was signalled and must not stall there.
    if (c->eventFd < 0)
        c->eventFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return c->eventFd;
}

// Adds one to the eventfd counter, which makes the descriptor readable for a host that polls it.
// Several signals add up and are cleared together by a single read.
void signalEvents(libusb_context *c)
{
    const uint64_t one = 1;
    if (eventFdOf(c) >= 0 && write(c->eventFd, &one, sizeof one) < 0) {
        // Already signalled as far as it can count; nothing is lost.
    }
}

bool matches(const State::HotplugCallback &cb, const libusb_device_descriptor &d)
{
    // The three filters are independent and all must pass; a MATCH_ANY filter accepts every value
    // of its field.
    return (cb.vendor == LIBUSB_HOTPLUG_MATCH_ANY || cb.vendor == d.idVendor) &&
           (cb.product == LIBUSB_HOTPLUG_MATCH_ANY || cb.product == d.idProduct) &&
           (cb.deviceClass == LIBUSB_HOTPLUG_MATCH_ANY || cb.deviceClass == d.bDeviceClass);
}

// The libusb_device a host is told about: the listed one on arrival, a
// stand-in for one that has already left.
libusb_device *eventDevice(libusb_context *c, const BusChange &change)
{
    State &s = state();
    if (change.arrived) {
        for (const Plug &p : s.plugs) {
            if (p.model == change.device) {
                libusb_device *d = deviceFor(c, p);
                d->hostRefs++;
                return d;
            }
        }
    }
    libusb_device *d = new libusb_device;
    d->ctx = c;
    d->model = change.device;
    d->address = change.address;
    d->gone = true;
    d->hostRefs = 1;
    s.allDevices.insert(d);
    return d;
}

// Called for each bus change. It only queues: one event with its own device reference for each
// matching callback, then a signal to that callback's context. The host's function runs later,
// when it handles events.
void queueHotplug(const BusChange &change)
{
    State &s = state();
    const libusb_hotplug_event event =
        change.arrived ? LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED : LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    for (const auto &entry : s.hotplugCallbacks) {
        const State::HotplugCallback &cb = entry.second;
        if (!(cb.events & event) || !matches(cb, change.device->descriptor()))
            continue;
        s.hotplugEvents.push_back({cb.ctx, entry.first, eventDevice(cb.ctx, change), event});
        signalEvents(cb.ctx);
    }
}

// Drop the events of `handle` (all of `ctx` when handle is 0).
void dropEvents(libusb_context *ctx, int handle)
{
    State &s = state();
    for (auto it = s.hotplugEvents.begin(); it != s.hotplugEvents.end();) {
        if (it->ctx == ctx && (handle == 0 || it->handle == handle)) {
            // An undelivered event still owns a device reference; erasing the event without this
            // would keep the device allocated for good.
            unref(it->device, "libusb_hotplug_deregister_callback");
            it = s.hotplugEvents.erase(it);
        } else {
            ++it;
        }
    }
}

void dropCallbacks(libusb_context *ctx)
{
    State &s = state();
    // Handle 0 selects all waiting events of the context, so their references are released along
    // with the callbacks.
    dropEvents(ctx, 0);
    for (auto it = s.hotplugCallbacks.begin(); it != s.hotplugCallbacks.end();)
        it = it->second.ctx == ctx ? s.hotplugCallbacks.erase(it) : std::next(it);
}

// Deliver the events waiting for `c`, with the lock released while the
// host's callback runs (it may register or deregister callbacks).
void deliverEvents(libusb_context *c, UsbLock &lock)
{
    State &s = state();
    // The context's events are moved out of the shared queue first. Callbacks run unlocked and the
    // queue may change under them, so iterating over it directly would be unsafe. Events queued
    // during delivery wait for the next call.
    std::vector<State::HotplugEvent> mine;
    for (auto it = s.hotplugEvents.begin(); it != s.hotplugEvents.end();) {
        if (it->ctx == c) {
            mine.push_back(*it);
            it = s.hotplugEvents.erase(it);
        } else {
            ++it;
        }
    }
    for (const State::HotplugEvent &e : mine) {
        // Looked up again for each event, because an earlier callback may have deregistered this
        // one. Its event is then skipped, but the device reference is still given back below.
        auto cb = s.hotplugCallbacks.find(e.handle);
        if (cb != s.hotplugCallbacks.end()) {
            // Function and user pointer are copied while the lock is held, since the map entry may
            // vanish once it is released.
            const libusb_hotplug_callback_fn fn = cb->second.fn;
            void *user = cb->second.user;
            // The mutex is recursive and this gives back one level only. The calling thread must
            // therefore hold it just once, or other threads stay blocked during the callback.
            lock.unlock();
            const int done = fn(c, e.device, e.event, user);
            lock.lock();
            // A return value of 1 asks for deregistration, as libusb defines it. Erasing by handle
            // does no harm if the callback already removed itself.
            if (done == 1)
                s.hotplugCallbacks.erase(e.handle);
        }
        unref(e.device, "libusb_handle_events");
    }
}

}  // namespace

namespace kemu {

// Governs the capability answer and new registrations. Callbacks registered earlier stay in place
// and still get events.
void setHotplugSupport(bool on)
{
    State &s = state();
    UsbLock lock(s.mutex);
    s.hotplugSupported = on;
}

// Counts the callbacks of all contexts together.
int hotplugCallbacks()
{
    State &s = state();
    UsbLock lock(s.mutex);
    return int(s.hotplugCallbacks.size());
}

}  // namespace kemu

#pragma GCC visibility push(default)
extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_init");
    // A null pointer selects the shared default context, which is counted: two such calls need two
    // libusb_exit calls. Any other call makes a separate context with a life of its own.
    if (!ctx) {
        s.defaultContext.refs++;
        return 0;
    }
    libusb_context *c = new libusb_context;
    c->refs = 1;
    s.contexts.push_back(c);
    *ctx = c;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context *ctx)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_exit");
    libusb_context *c = ctx ? ctx : &s.defaultContext;
    if (!ctx && s.defaultContext.refs <= 0) {
        misuse("libusb_exit without a matching libusb_init");
        return;
    }
    if (ctx && !context(ctx, "libusb_exit"))
        return;
    // Only the last exit of the default context goes on to the checks and the cleanup below.
    if (c->isDefault && --c->refs > 0)
        return;
    int open = 0;
    // `closed` is tested first because a closed handle has no device to follow.
    for (const libusb_device_handle *h : s.handles)
        if (!h->closed && h->dev->ctx == c)
            open++;
    // Leftover handles and callbacks are reported, but the teardown still goes ahead.
    if (open)
        misuse("libusb_exit with " + std::to_string(open) + " handle(s) still open");
    int callbacks = 0;
    for (const auto &cb : s.hotplugCallbacks)
        callbacks += cb.second.ctx == c ? 1 : 0;
    if (callbacks)
        misuse("libusb_exit with " + std::to_string(callbacks) + " hotplug callback(s) still registered");
    dropCallbacks(c);
    if (!c->isDefault && c->eventFd >= 0) {
        ::close(c->eventFd);
        c->eventFd = -1;
    }
    if (!c->isDefault) {
        // The context object is marked, not deleted, so that context() can recognise a later use.
        c->alive = false;
        // Its devices are no longer listed; unreferenced ones go now.
        for (auto it = s.devices.begin(); it != s.devices.end();) {
            if (it->first.first == c) {
                libusb_device *d = it->second;
                // Devices the host still references outlive the context. Marking them gone makes
                // the last unref delete them, since no list will hand them out again.
                d->gone = true;
                it = s.devices.erase(it);
                if (d->hostRefs <= 0) {
                    s.allDevices.erase(d);
                    delete d;
                }
            } else {
                ++it;
            }
        }
    }
}

// Every option is accepted and has no effect; the variable arguments are not read.
int LIBUSB_CALL libusb_set_option(libusb_context *ctx, enum libusb_option option, ...)
{
    (void)option;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_set_option");
    // Options may be set on the default context before libusb_init.
    if (ctx && !context(ctx, "libusb_set_option"))
        return LIBUSB_ERROR_INVALID_PARAM;
    return 0;
}

void LIBUSB_CALL libusb_set_debug(libusb_context *ctx, int level)
{
    (void)ctx;
    (void)level;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_set_debug");
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_device_list");
    libusb_context *c = context(ctx, "libusb_get_device_list");
    if (!c)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!list) {
        misuse("libusb_get_device_list with a null list pointer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // One extra slot holds the terminating null: two plugs give an array of three and a return
    // value of 2.
    libusb_device **out = new libusb_device *[s.plugs.size() + 1];
    size_t n = 0;
    for (const Plug &p : s.plugs) {
        libusb_device *d = deviceFor(c, p);
        // Each listed device carries a reference for the host, which libusb_free_device_list gives
        // back when asked to unreference.
        d->hostRefs++;
        out[n++] = d;
    }
    out[n] = nullptr;
    *list = out;
    return ssize_t(n);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device **list, int unref_devices)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_free_device_list");
    if (!list)
        return;
    // With unref_devices zero, only the array is freed and the host keeps the references. The loop
    // relies on the null terminator written by libusb_get_device_list.
    if (unref_devices)
        for (libusb_device **d = list; *d; ++d)
            if (knownDevice(*d, "libusb_free_device_list"))
                unref(*d, "libusb_free_device_list");
    delete[] list;
}

libusb_device *LIBUSB_CALL libusb_ref_device(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_ref_device");
    if (knownDevice(dev, "libusb_ref_device"))
        dev->hostRefs++;
    // The pointer is returned unchanged even when it was reported as unknown and no reference was
    // added.
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_unref_device");
    if (!dev)
        return;
    if (knownDevice(dev, "libusb_unref_device"))
        unref(dev, "libusb_unref_device");
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_device_descriptor");
    // A device that has left the bus still answers while the host holds a reference, because only
    // deleted or unknown devices are turned away here.
    if (!knownDevice(dev, "libusb_get_device_descriptor"))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!desc) {
        misuse("libusb_get_device_descriptor with a null descriptor");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    *desc = dev->model->descriptor();
    return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_bus_number");
    return knownDevice(dev, "libusb_get_bus_number") ? BusAccess::bus(*dev->model) : 0;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_port_number");
    if (!knownDevice(dev, "libusb_get_port_number"))
        return 0;
    const std::vector<uint8_t> &ports = BusAccess::ports(*dev->model);
    return ports.empty() ? 0 : ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_port_numbers");
    if (!knownDevice(dev, "libusb_get_port_numbers") || !port_numbers || port_numbers_len <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<uint8_t> &ports = BusAccess::ports(*dev->model);
    if (int(ports.size()) > port_numbers_len)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return int(ports.size());
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_device_address");
    return knownDevice(dev, "libusb_get_device_address") ? dev->address : 0;
}

// One configuration with the model's interfaces; the interface with the bulk
// endpoints lists OUT 0x02 and IN 0x81.
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                             struct libusb_config_descriptor **config)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_config_descriptor");
    if (!knownDevice(dev, "libusb_get_config_descriptor"))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!config) {
        misuse("libusb_get_config_descriptor with a null pointer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const std::vector<int> &numbers = dev->model->interfaces();
    auto *c = new libusb_config_descriptor{};
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->bNumInterfaces = uint8_t(numbers.size());
    c->bConfigurationValue = 1;
    auto *interfaces = new libusb_interface[numbers.size() + 1]{};
    for (size_t i = 0; i < numbers.size(); ++i) {
        auto *alt = new libusb_interface_descriptor{};
        alt->bLength = LIBUSB_DT_INTERFACE_SIZE;
        alt->bDescriptorType = LIBUSB_DT_INTERFACE;
        alt->bInterfaceNumber = uint8_t(numbers[i]);
        alt->bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
        if (numbers[i] == dev->model->endpointInterface()) {
            auto *eps = new libusb_endpoint_descriptor[2]{};
            const uint8_t addresses[2] = {0x02, 0x81};
            for (int e = 0; e < 2; ++e) {
                eps[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
                eps[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                eps[e].bEndpointAddress = addresses[e];
                eps[e].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
                eps[e].wMaxPacketSize = 64;
            }
            alt->bNumEndpoints = 2;
            alt->endpoint = eps;
        }
        interfaces[i].altsetting = alt;
        interfaces[i].num_altsetting = 1;
    }
    c->interface = interfaces;
    *config = c;
    return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_free_config_descriptor");
    if (!config)
        return;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a)
            delete[] itf.altsetting[a].endpoint;
        delete itf.altsetting;
    }
    delete[] config->interface;
    delete config;
}

int LIBUSB_CALL libusb_open(libusb_device *dev, libusb_device_handle **dev_handle)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_open");
    if (!knownDevice(dev, "libusb_open"))
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!dev_handle) {
        misuse("libusb_open with a null handle pointer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // libusb_exit marks its devices gone, so openDevice alone would return a plain NO_DEVICE.
    // Testing the context first turns this into a reported misuse.
    if (dev->ctx && !dev->ctx->isDefault && !dev->ctx->alive) {
        misuse("libusb_open on a device of a context after libusb_exit");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    return openDevice(dev, dev_handle);
}

libusb_device_handle *LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context *ctx, uint16_t vendor_id,
                                                                  uint16_t product_id)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_open_device_with_vid_pid");
    libusb_context *c = context(ctx, "libusb_open_device_with_vid_pid");
    if (!c)
        return nullptr;
    for (const Plug &p : s.plugs) {
        const libusb_device_descriptor &d = p.model->descriptor();
        if (d.idVendor != vendor_id || d.idProduct != product_id)
            continue;
        libusb_device *dev = deviceFor(c, p);
        libusb_device_handle *h = nullptr;
        // The first match decides: if it cannot be opened, a second device with the same ids is
        // not tried. The handle's own reference is the only one taken, so closing it releases the
        // device.
        return openDevice(dev, &h) == 0 ? h : nullptr;
    }
    return nullptr;
}

void LIBUSB_CALL libusb_close(libusb_device_handle *dev_handle)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_close");
    if (!dev_handle)
        return;
    int rc = checkHandle(dev_handle, "libusb_close");
    // Only an unusable handle stops here. NO_DEVICE goes on, because a handle whose device was
    // unplugged must still be closed to release its reference.
    if (rc == LIBUSB_ERROR_INVALID_PARAM)
        return;
    dev_handle->closed = true;
    // Frees the interfaces for other handles.
    dev_handle->claimed.clear();
    unref(dev_handle->dev, "libusb_close");
    // The handle stays allocated (marked closed) so later use is caught.
    dev_handle->dev = nullptr;
}

libusb_device *LIBUSB_CALL libusb_get_device(libusb_device_handle *dev_handle)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_device");
    int rc = checkHandle(dev_handle, "libusb_get_device");
    if (rc == LIBUSB_ERROR_INVALID_PARAM)
        return nullptr;
    // No reference is added, so the pointer is good only as long as the handle or another
    // reference keeps the device. It is returned for an unplugged device too.
    return dev_handle->dev;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle *dev_handle, int interface_number)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_claim_interface");
    if (int rc = checkHandle(dev_handle, "libusb_claim_interface"))
        return rc;
    Device &model = *dev_handle->dev->model;
    // Not a misuse: the product tries interfaces that some identities lack.
    if (!model.hasInterface(interface_number))
        return LIBUSB_ERROR_NOT_FOUND;
    if (dev_handle->claimed.count(interface_number)) {
        misuse("libusb_claim_interface: interface " + std::to_string(interface_number) + " is already claimed");
        return LIBUSB_ERROR_BUSY;
    }
    if (model.claimsRefused())
        return model.claimError();
    if (model.kernelDriverBound(interface_number))
        return LIBUSB_ERROR_BUSY;
    for (const libusb_device_handle *h : s.handles)
        if (!h->closed && h->dev && h->dev->model == dev_handle->dev->model && h->claimed.count(interface_number))
            return LIBUSB_ERROR_BUSY;  // another handle holds it
    dev_handle->claimed.insert(interface_number);
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle *dev_handle, int interface_number)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_release_interface");
    int rc = checkHandle(dev_handle, "libusb_release_interface");
    if (rc == LIBUSB_ERROR_INVALID_PARAM)
        return rc;
    // The claim is removed even when the device has left, and NO_DEVICE is returned then. A
    // missing claim is reported only while the device is present.
    if (!dev_handle->claimed.erase(interface_number)) {
        if (rc == 0)
            misuse("libusb_release_interface: interface " + std::to_string(interface_number) + " is not claimed");
        return rc ? rc : LIBUSB_ERROR_NOT_FOUND;
    }
    return rc;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_kernel_driver_active");
    if (int rc = checkHandle(dev_handle, "libusb_kernel_driver_active"))
        return rc;
    return dev_handle->dev->model->kernelDriverBound(interface_number) ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_detach_kernel_driver");
    if (int rc = checkHandle(dev_handle, "libusb_detach_kernel_driver"))
        return rc;
    Device &model = *dev_handle->dev->model;
    if (!model.kernelDriverBound(interface_number))
        return LIBUSB_ERROR_NOT_FOUND;
    model.bindKernelDriver(interface_number, false);
    return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_attach_kernel_driver");
    if (int rc = checkHandle(dev_handle, "libusb_attach_kernel_driver"))
        return rc;
    Device &model = *dev_handle->dev->model;
    if (!model.hasInterface(interface_number))
        return LIBUSB_ERROR_NOT_FOUND;
    if (model.kernelDriverBound(interface_number))
        return LIBUSB_ERROR_BUSY;
    for (const libusb_device_handle *h : s.handles)
        if (!h->closed && h->dev && h->dev->model == dev_handle->dev->model && h->claimed.count(interface_number))
            return LIBUSB_ERROR_BUSY;  // still claimed
    model.bindKernelDriver(interface_number, true);
    return 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *dev_handle, int enable)
{
    (void)enable;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_set_auto_detach_kernel_driver");
    // `enable` has no effect, as there is no driver to detach; a usable handle gives success.
    return checkHandle(dev_handle, "libusb_set_auto_detach_kernel_driver");
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle *dev_handle)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_reset_device");
    if (int rc = checkHandle(dev_handle, "libusb_reset_device"))
        return rc;
    Device &model = *dev_handle->dev->model;
    // Waiting input is dropped before the device is told, so blocks that onReset queues are not
    // lost with it. The handle keeps its claims.
    model.dropIn();
    model.onReset();
    return 0;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle *dev_handle, unsigned char endpoint,
                                     unsigned char *data, int length, int *transferred, unsigned int timeout)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_bulk_transfer");
    if (transferred)
        *transferred = 0;
    if (int rc = checkHandle(dev_handle, "libusb_bulk_transfer"))
        return rc;
    if (endpoint != 0x02 && endpoint != 0x81) {
        misuse("libusb_bulk_transfer on unknown endpoint " + hex(endpoint));
        return LIBUSB_ERROR_NOT_FOUND;
    }
    std::shared_ptr<Device> model = dev_handle->dev->model;
    const bool claimedEndpoints = model->endpointInterface() >= 0
        ? dev_handle->claimed.count(model->endpointInterface()) > 0
        : !dev_handle->claimed.empty();
    if (!claimedEndpoints) {
        misuse("libusb_bulk_transfer on endpoint " + hex(endpoint) + " of interface " +
               std::to_string(model->endpointInterface()) + " that was not claimed");
        return LIBUSB_ERROR_NOT_FOUND;
    }
    if (length < 0 || (length > 0 && !data)) {
        misuse("libusb_bulk_transfer with a bad buffer");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (endpoint == 0x02) {
        if (int rc = BusAccess::outFailure(*model))
            return rc;
        Bytes bytes(data, data + length);
        BusAccess::recordOut(*model, bytes);
        model->onOut(bytes);
        if (transferred)
            *transferred = length;
        return 0;
    }
    return bulkIn(dev_handle, data, length, transferred, timeout, lock);
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_has_capability");
    switch (capability) {
    case LIBUSB_CAP_HAS_CAPABILITY:
        return 1;
    case LIBUSB_CAP_HAS_HOTPLUG:
        return s.hotplugSupported ? 1 : 0;
    default:
        return 0;
    }
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context *ctx, int events, int flags, int vendor_id,
                                                 int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                                 void *user_data, libusb_hotplug_callback_handle *callback_handle)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_hotplug_register_callback");
    libusb_context *c = context(ctx, "libusb_hotplug_register_callback");
    if (!c)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Refused without a misuse report: a host may find out this way that hotplug is missing.
    if (!s.hotplugSupported)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const int known = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // At least one event is needed, and bits outside the known events or flags are rejected.
    if (!cb_fn || events == 0 || (events & ~known) || (flags & ~LIBUSB_HOTPLUG_ENUMERATE)) {
        misuse("libusb_hotplug_register_callback with bad arguments");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // One bus watcher serves the callbacks of all contexts. Installing it again for each
    // registration would queue every event several times.
    if (!s.hotplugWatcher)
        s.hotplugWatcher = watchBus([](const BusChange &change) { queueHotplug(change); });
    const int handle = s.nextHotplugHandle++;
    // Stored, and the handle passed out, before any callback runs, so that the host's function can
    // already deregister itself.
    s.hotplugCallbacks[handle] = {c, events, vendor_id, product_id, dev_class, cb_fn, user_data};
    if (callback_handle)
        *callback_handle = handle;
    eventFdOf(c);
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        // Called from inside the registration for what is already there.
        std::vector<libusb_device *> present;
        // The matching devices are collected under the lock with a reference each, because the
        // plug list may change while the callbacks below run unlocked.
        for (const Plug &p : s.plugs) {
            if (matches(s.hotplugCallbacks[handle], p.model->descriptor())) {
                libusb_device *d = deviceFor(c, p);
                d->hostRefs++;
                present.push_back(d);
            }
        }
        for (libusb_device *d : present) {
            lock.unlock();
            // Uses the call's own arguments and not the map entry, which the callback may have
            // removed.
            const int done = cb_fn(c, d, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, user_data);
            lock.lock();
            unref(d, "libusb_hotplug_register_callback");
            if (done == 1)
                s.hotplugCallbacks.erase(handle);
        }
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context *ctx, libusb_hotplug_callback_handle handle)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_hotplug_deregister_callback");
    libusb_context *c = context(ctx, "libusb_hotplug_deregister_callback");
    if (!c)
        return;
    auto it = s.hotplugCallbacks.find(handle);
    // A handle already deregistered is fine; one of another context is not.
    if (it == s.hotplugCallbacks.end())
        return;
    if (it->second.ctx != c) {
        misuse("libusb_hotplug_deregister_callback on another context's callback");
        return;
    }
    s.hotplugCallbacks.erase(it);
    // Events queued for this callback go with it, so it is not called for an earlier bus change.
    dropEvents(c, handle);
}

const struct libusb_pollfd **LIBUSB_CALL libusb_get_pollfds(libusb_context *ctx)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_pollfds");
    libusb_context *c = context(ctx, "libusb_get_pollfds");
    if (!c)
        return nullptr;
    // One event source: readable while hotplug events wait.
    auto *fd = new libusb_pollfd{eventFdOf(c), POLLIN};
    // The list ends with a null entry. The host frees list and entry through libusb_free_pollfds,
    // while the descriptor stays with the context.
    auto **list = new const libusb_pollfd *[2]{fd, nullptr};
    return list;
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd **pollfds)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_free_pollfds");
    if (!pollfds)
        return;
    // Frees the records and the array only; the event descriptors stay open for further polling.
    for (const libusb_pollfd **p = pollfds; *p; ++p)
        delete *p;
    delete[] pollfds;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context *ctx, struct timeval *tv, int *completed)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_handle_events_timeout_completed");
    libusb_context *c = context(ctx, "libusb_handle_events_timeout_completed");
    if (!c)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!tv) {
        misuse("libusb_handle_events_timeout_completed without a timeout");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Microseconds are cut to whole milliseconds: 1 s and 250000 us give 1250, while 999 us gives
    // 0 and so no wait at all.
    const int64_t waitMs = int64_t(tv->tv_sec) * 1000 + tv->tv_usec / 1000;
    auto waiting = [&s, c] {
        for (const State::HotplugEvent &e : s.hotplugEvents)
            if (e.ctx == c)
                return true;
        return false;
    };
    // The wait is skipped when an event is already queued or the host's completed flag is set. In
    // virtual time the clock is moved on by the full wait; in real time the predicate ends the
    // wait as soon as an event for this context arrives.
    if (waitMs > 0 && !waiting() && !(completed && *completed)) {
        // Nothing else happens in events here: only hotplug can end it.
        if (s.virtualTime)
            advanceTo(now() + waitMs);
        else
            s.changed.wait_for(lock, std::chrono::milliseconds(waitMs), waiting);
    }
    if (c->eventFd >= 0) {
        uint64_t count;
        // Reading resets the counter, so the descriptor stops polling as readable. It must come
        // before the delivery: a signal raised while callbacks run unlocked then stays for the
        // next round.
        if (read(c->eventFd, &count, sizeof count) < 0) {
            // Nothing was signalled.
        }
    }
    deliverEvents(c, lock);
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context *ctx, struct timeval *tv)
{
    // Takes no lock of its own. Holding the recursive mutex here would leave it locked while the
    // host's callbacks run.
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

const char *LIBUSB_CALL libusb_error_name(int errcode)
{
    // The lock is needed only to record the call. The strings are constants that the host must not
    // free, and an unknown code still gives a printable text.
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_error_name");
    switch (errcode) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

const char *LIBUSB_CALL libusb_strerror(int errcode)
{
    // Works like libusb_error_name, with wording for people; codes outside the list give "Unknown
    // error" and not null.
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_strerror");
    switch (errcode) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER: return "Other error";
    default: return "Unknown error";
    }
}

}  // extern "C"
#pragma GCC visibility pop
