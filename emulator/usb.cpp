// The libusb-1.0 functions the product uses, on the virtual bus.
#include "internal.h"

#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>

using namespace kemu;
using namespace kemu::detail;

namespace {

using UsbLock = std::unique_lock<std::recursive_mutex>;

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
    for (libusb_device_handle *x : s.handles)
        if (x == h)
            known = true;
    if (!h || !known) {
        misuse(std::string(function) + (h ? " on an unknown handle" : " on a null handle"));
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (h->closed) {
        misuse(std::string(function) + " on a handle after libusb_close");
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    if (h->dev->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    return 0;
}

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

int bulkIn(libusb_device_handle *h, unsigned char *data, int length, int *transferred,
           unsigned int timeout, UsbLock &lock)
{
    State &s = state();
    const uint64_t epoch = s.epoch;
    std::shared_ptr<Device> keep = h->dev->model;  // a reset may drop the bus's reference
    Device &model = *keep;
    const int64_t deadline = timeout ? now() + int64_t(timeout) : INT64_MAX;
    for (;;) {
        if (s.epoch != epoch || h->dev->gone)
            return LIBUSB_ERROR_NO_DEVICE;
        int64_t t = now();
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
        int64_t next = std::min({model.nextInTime(), nextEventTime(), deadline});
        if (s.virtualTime) {
            if (next == INT64_MAX) {
                misuse("libusb_bulk_transfer: IN read without a timeout and nothing will ever come");
                return LIBUSB_ERROR_TIMEOUT;
            }
            advanceTo(next);
        } else {
            if (next == INT64_MAX)
                s.changed.wait(lock);
            else if (next > t)
                s.changed.wait_for(lock, std::chrono::milliseconds(next - t));
            runDue();
        }
    }
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int LIBUSB_CALL libusb_init(libusb_context **ctx)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_init");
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
    if (c->isDefault && --c->refs > 0)
        return;
    int open = 0;
    for (const libusb_device_handle *h : s.handles)
        if (!h->closed && h->dev->ctx == c)
            open++;
    if (open)
        misuse("libusb_exit with " + std::to_string(open) + " handle(s) still open");
    if (!c->isDefault) {
        c->alive = false;
        // Its devices are no longer listed; unreferenced ones go now.
        for (auto it = s.devices.begin(); it != s.devices.end();) {
            if (it->first.first == c) {
                libusb_device *d = it->second;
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
    libusb_device **out = new libusb_device *[s.plugs.size() + 1];
    size_t n = 0;
    for (const Plug &p : s.plugs) {
        libusb_device *d = deviceFor(c, p);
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
    return knownDevice(dev, "libusb_get_bus_number") ? 1 : 0;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_port_number");
    return knownDevice(dev, "libusb_get_port_number") ? 1 : 0;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device *dev)
{
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_get_device_address");
    return knownDevice(dev, "libusb_get_device_address") ? dev->address : 0;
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
    if (rc == LIBUSB_ERROR_INVALID_PARAM)
        return;
    dev_handle->closed = true;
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
    if (!dev_handle->claimed.erase(interface_number)) {
        if (rc == 0)
            misuse("libusb_release_interface: interface " + std::to_string(interface_number) + " is not claimed");
        return rc ? rc : LIBUSB_ERROR_NOT_FOUND;
    }
    return rc;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle *dev_handle, int interface_number)
{
    (void)interface_number;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_kernel_driver_active");
    return checkHandle(dev_handle, "libusb_kernel_driver_active");
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    (void)interface_number;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_detach_kernel_driver");
    if (int rc = checkHandle(dev_handle, "libusb_detach_kernel_driver"))
        return rc;
    return LIBUSB_ERROR_NOT_FOUND;  // no kernel driver is ever bound
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle *dev_handle, int interface_number)
{
    (void)interface_number;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_attach_kernel_driver");
    if (int rc = checkHandle(dev_handle, "libusb_attach_kernel_driver"))
        return rc;
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle *dev_handle, int enable)
{
    (void)enable;
    State &s = state();
    UsbLock lock(s.mutex);
    recordCall("libusb_set_auto_detach_kernel_driver");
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
    if (!dev_handle->claimed.count(model->endpointInterface())) {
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

const char *LIBUSB_CALL libusb_error_name(int errcode)
{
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
