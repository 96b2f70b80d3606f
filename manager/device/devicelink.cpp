// USB discovery, opening and closing, and the API request/reply transport.
#include "devicelink.h"

#include "apiprotocol.h"
#include "usbrecorder.h"

#include "kite_clock.h"

#include <libusb-1.0/libusb.h>

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

using namespace kite;

namespace {

using IdentityTest = std::function<bool(const libusb_device_descriptor &)>;

bool isApiIdentity(const libusb_device_descriptor &d)
{
    return d.idVendor == ApiVendorId && d.idProduct == ApiProductId;
}

// Opening a second-generation device compares vendor and product only.
IdentityTest sameIds(uint16_t vid, uint16_t pid)
{
    return [vid, pid](const libusb_device_descriptor &d) { return d.idVendor == vid && d.idProduct == pid; };
}

bool isKiteIdentity(const libusb_device_descriptor &d)
{
    return d.idVendor == RadioVendorId && d.idProduct == RadioProductId && d.bcdDevice == 0x0000
        && d.bDeviceClass == 0x00;
}

bool isDfuIdentity(const libusb_device_descriptor &d)
{
    return d.idVendor == ApiVendorId && d.idProduct == ApiProductId && d.bcdDevice == DfuBootloaderRelease
        && d.bDeviceClass == 0x00;
}

bool isVideoIdentity(const libusb_device_descriptor &d)
{
    return d.idVendor == VideoVendorId && d.idProduct == VideoProductId && d.bcdDevice == 0x0000
        && d.bDeviceClass == VideoDeviceClass;
}

// Scan the device list in order; stop at the first match or at the first
// descriptor that cannot be read.
bool scanBus(const IdentityTest &test)
{
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0)
        return false;
    usbtap::listed(list, count);
    bool found = false;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            break;
        if (test(descriptor)) {
            found = true;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

bool probeWithReference(const IdentityTest &test)
{
    if (libusb_init(nullptr) != 0)
        return false;
    const bool found = scanBus(test);
    libusb_exit(nullptr);
    return found;
}

int64_t wallMicros()
{
    int64_t sec = 0;
    int32_t usec = 0;
    kite_clock_wall(&sec, &usec);
    return sec * 1000000 + usec;
}

// Open `device` and claim `interface`, detaching a kernel driver first.
// A failed claim resets and closes the device.
libusb_device_handle *openAndClaim(libusb_device *device, int interface)
{
    libusb_device_handle *handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != 0) {
        usbtap::opened(device, nullptr, interface, opened);
        return nullptr;
    }
    if (libusb_kernel_driver_active(handle, interface) == 1)
        libusb_detach_kernel_driver(handle, interface);
    const int claimed = libusb_claim_interface(handle, interface);
    usbtap::opened(device, handle, interface, claimed);
    if (claimed != 0) {
        libusb_reset_device(handle);
        libusb_close(handle);
        return nullptr;
    }
    return handle;
}

// Open, in list order, the first device that matches, can be claimed on
// `interface` and is taken by `accept` (called with the handle open and
// claimed); an unreadable descriptor ends the scan.
libusb_device_handle *openFirst(const IdentityTest &matches, int interface,
                                const std::function<bool(libusb_device_handle *)> &accept)
{
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0)
        return nullptr;
    usbtap::listed(list, count);
    libusb_device_handle *handle = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            break;
        if (!matches(descriptor))
            continue;
        handle = openAndClaim(list[i], interface);
        if (!handle)
            continue;
        if (accept(handle))
            break;
        libusb_release_interface(handle, interface);
        usbtap::closing(handle);
        libusb_close(handle);
        handle = nullptr;
    }
    libusb_free_device_list(list, 1);
    return handle;
}

}  // namespace

void DeviceLink::setRestartHoldBack(std::function<bool()> recentRestart)
{
    m_recentRestart = std::move(recentRestart);
}

ModelInfo DeviceLink::modelRecord() const
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_record;
}

void DeviceLink::setModelRecord(const ModelInfo &record)
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_record = record;
}

int DeviceLink::api_transfer(uint8_t cmd, const uint8_t *payload, int length, uint8_t *reply, int *replyLength,
                             unsigned int timeoutMs)
{
    if (!m_handle)
        return LIBUSB_ERROR_NO_DEVICE;
    if (length < 0 || length > 0xFFFF)
        return LIBUSB_ERROR_INVALID_PARAM;

    uint8_t in[ApiReplyBufferSize];
    std::memset(in, 0, sizeof in);

    {
        QByteArray frame = apiFrame(cmd, payload, length);
        auto *bytes = reinterpret_cast<unsigned char *>(frame.data());
        const int total = frame.size();
        int transferred = 0;
        // A request that did not go out gets no reply: fail with the send's
        // error instead of waiting out the reply timeout.
        for (int offset = 0; offset < total; offset += ApiPacketSize) {
            const int piece = std::min(ApiPacketSize, total - offset);
            const int rc = usbtap::bulkTransfer(m_handle, EndpointOut, bytes + offset, piece, &transferred, timeoutMs);
            if (rc < 0)
                return rc;
        }
        if (total % ApiPacketSize == 0) {
            const int rc = usbtap::bulkTransfer(m_handle, EndpointOut, bytes, 0, &transferred, timeoutMs);
            if (rc < 0)
                return rc;
        }
    }

    const int64_t start = wallMicros();
    for (;;) {
        const int64_t elapsed = (wallMicros() - start) / 1000;
        if (elapsed >= int64_t(timeoutMs))
            return 1;
        int got = 0;
        const int rc = usbtap::bulkTransfer(m_handle, EndpointIn, in, sizeof in, &got,
                                            unsigned(int64_t(timeoutMs) - elapsed));
        if (rc < 0)
            return rc;
        // A reply needs its whole 5-byte header; shorter reads are noise.
        if (got >= 5 && in[0] == 0x12 && in[1] == 0x34 && in[2] == cmd) {
            if (reply && replyLength && *replyLength > 0) {
                const int declared = (in[3] << 8) | in[4];
                // Never past the caller's buffer nor past what arrived.
                const int stored = std::min({declared, *replyLength, got - 5});
                *replyLength = stored;
                if (stored > 0)
                    std::memcpy(reply, in + 5, size_t(stored));
            }
            return 0;
        }
    }
}

bool DeviceLink::watchPlugs(std::function<void()> changed)
{
    if (!m_plugCallbacks.empty())
        return true;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) || libusb_init(nullptr) != 0)
        return false;
    m_plugChanged = std::move(changed);
    const auto plugged = [](libusb_context *, libusb_device *, libusb_hotplug_event, void *link) -> int {
        static_cast<DeviceLink *>(link)->m_plugChanged();
        return 0;  // stay registered
    };
    // The controller and its bootloader share one id; the radio chip's own
    // port and the video function have theirs.
    const uint16_t ids[][2] = {
        {ApiVendorId, ApiProductId}, {RadioVendorId, RadioProductId}, {VideoVendorId, VideoProductId}};
    for (const auto &id : ids) {
        libusb_hotplug_callback_handle handle;
        if (libusb_hotplug_register_callback(
                nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, id[0], id[1],
                LIBUSB_HOTPLUG_MATCH_ANY, plugged, this, &handle)
            == LIBUSB_SUCCESS)
            m_plugCallbacks.push_back(handle);
    }
    if (m_plugCallbacks.empty()) {
        libusb_exit(nullptr);
        return false;
    }
    return true;
}

void DeviceLink::unwatchPlugs()
{
    if (m_plugCallbacks.empty())
        return;
    for (int handle : m_plugCallbacks)
        libusb_hotplug_deregister_callback(nullptr, handle);
    m_plugCallbacks.clear();
    libusb_exit(nullptr);
}

std::vector<int> DeviceLink::plugEventFds() const
{
    std::vector<int> fds;
    if (m_plugCallbacks.empty())
        return fds;
    // Device nodes wait for writing (finished transfers); hotplug news and
    // timeouts come readable.
    if (const libusb_pollfd **list = libusb_get_pollfds(nullptr)) {
        for (const libusb_pollfd **p = list; *p; ++p)
            if ((*p)->events & POLLIN)
                fds.push_back((*p)->fd);
        libusb_free_pollfds(list);
    }
    return fds;
}

void DeviceLink::handlePlugEvents()
{
    timeval now = {0, 0};
    libusb_handle_events_timeout_completed(nullptr, &now, nullptr);
}

bool DeviceLink::probe_api_device()
{
    return probeWithReference(isApiIdentity);
}

bool DeviceLink::probe_kite_device()
{
    return probeWithReference(isKiteIdentity);
}

bool DeviceLink::probe_dfu_bootloader()
{
    return probeWithReference(isDfuIdentity);
}

bool DeviceLink::probe_video_device()
{
    // An open connection already holds a reference on the context.
    if (m_connected)
        return scanBus(isVideoIdentity);
    return probeWithReference(isVideoIdentity);
}

void DeviceLink::kite_open_device()
{
    m_handle = openFirst(isKiteIdentity, RadioInterface, [](libusb_device_handle *) { return true; });
}

void DeviceLink::api_open_device(uint16_t vid, uint16_t pid)
{
    m_handle = openFirst(sameIds(vid, pid), ApiInterface, [this](libusb_device_handle *handle) {
        m_handle = handle;
        // A device left in pass-through by an earlier run answers API
        // frames again after this.
        api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000);
        return api_transfer(NV_API_CMD_PING, nullptr, 0, nullptr, nullptr, 1000) == 0;
    });
}

void DeviceLink::api_reopen_device(uint16_t vid, uint16_t pid, uint32_t deviceNumber)
{
    m_handle = openFirst(sameIds(vid, pid), ApiInterface, [this, deviceNumber](libusb_device_handle *handle) {
        m_handle = handle;
        // The same device is the one whose identity reply carries the
        // device number we last read (a device without one is not it).
        if (api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000) != 0)
            return false;
        uint8_t identity[5] = {};
        int identityLength = sizeof identity;
        return api_transfer(NV_API_CMD_GET_IDENTITY, nullptr, 0, identity, &identityLength, 1000) == 0
            && identityLength >= 4 && identityDeviceNumber(identity) == deviceNumber;
    });
    if (m_handle)
        m_connectAttempts = 0;
}

bool DeviceLink::api_connect(bool quiet)
{
    if (m_connected)
        return true;
    if (libusb_init(nullptr) != 0)
        return false;
    if (m_connectAttempts <= 6) {
        ++m_connectAttempts;
        api_reopen_device(ApiVendorId, ApiProductId, modelRecord().serialNumber);
    } else if (m_recentRestart && m_recentRestart()) {
        m_handle = nullptr;
        libusb_exit(nullptr);
        return false;
    } else {
        api_open_device(ApiVendorId, ApiProductId);
    }
    return finishConnect(ApiInterface, kite::ApiDevice, quiet);
}

bool DeviceLink::kite_connect(bool quiet)
{
    if (m_connected)
        return true;
    if (libusb_init(nullptr) != 0)
        return false;
    kite_open_device();
    return finishConnect(RadioInterface, kite::Radio1Device, quiet);
}

// After an open: keep the reference with the handle, or drop it.
bool DeviceLink::finishConnect(int interfaceNumber, int mode, bool quiet)
{
    if (!m_handle) {
        libusb_exit(nullptr);
        return false;
    }
    m_interface = interfaceNumber;
    m_connected = true;
    if (!quiet)
        m_mode = mode;
    return true;
}

void DeviceLink::api_close(bool quiet)
{
    closeConnection(ApiInterface, kite::ApiDevice, quiet);
}

void DeviceLink::kite_close(bool quiet)
{
    closeConnection(RadioInterface, kite::Radio1Device, quiet);
}

void DeviceLink::closeConnection(int interfaceNumber, int mode, bool quiet)
{
    if (m_handle) {
        libusb_release_interface(m_handle, interfaceNumber);
        usbtap::closing(m_handle);
        libusb_close(m_handle);
        m_handle = nullptr;
    }
    // The connection's context reference goes with it.
    if (m_connected)
        libusb_exit(nullptr);
    m_connected = false;
    m_interface = -1;
    if (!quiet)
        m_mode = mode;
}
