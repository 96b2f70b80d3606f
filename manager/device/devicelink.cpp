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
#include <map>
#include <mutex>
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

using DeviceTest = std::function<bool(libusb_device *)>;

// Scan the device list in order; stop at the first match or at the first
// descriptor that cannot be read.  `fits`, when given, passes over devices
// of another unit.
bool scanBus(const IdentityTest &test, const DeviceTest &fits = {})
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
        if (test(descriptor) && (!fits || fits(list[i]))) {
            found = true;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

bool probeWithReference(const IdentityTest &test, const DeviceTest &fits = {})
{
    if (libusb_init(nullptr) != 0)
        return false;
    const bool found = scanBus(test, fits);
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
// A failed claim resets and closes the device, except where another
// program holds the interface: a reset could break what that program is
// writing, so such a unit is only closed.  A unit opened for a listing
// (`listing`) is only looked at and never reset; `detached` tells whether
// a kernel driver was detached, for the listing to give it back.
libusb_device_handle *openAndClaim(libusb_device *device, int interface, int *claimResult = nullptr,
                                   bool listing = false, bool *detached = nullptr)
{
    libusb_device_handle *handle = nullptr;
    const int opened = libusb_open(device, &handle);
    if (opened != 0) {
        usbtap::opened(device, nullptr, interface, opened);
        return nullptr;
    }
    const bool driverDetached =
        libusb_kernel_driver_active(handle, interface) == 1 && libusb_detach_kernel_driver(handle, interface) == 0;
    if (detached)
        *detached = driverDetached;
    const int claimed = libusb_claim_interface(handle, interface);
    usbtap::opened(device, handle, interface, claimed);
    if (claimResult)
        *claimResult = claimed;
    if (claimed != 0) {
        if (claimed != LIBUSB_ERROR_BUSY && !listing)
            libusb_reset_device(handle);
        if (driverDetached && listing)
            libusb_attach_kernel_driver(handle, interface);
        libusb_close(handle);
        return nullptr;
    }
    return handle;
}

// Open, in list order, the first device that matches, can be claimed on
// `interface` and is taken by `accept` (called with the handle open and
// claimed); an unreadable descriptor ends the scan.  `mayOpen` is asked
// before a matching device is opened.
libusb_device_handle *openFirst(const IdentityTest &matches, const DeviceTest &mayOpen, int interface,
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
        if (!matches(descriptor) || !mayOpen(list[i]))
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

std::string unitPortPath(libusb_device *device)
{
    uint8_t ports[7];
    const int depth = libusb_get_port_numbers(device, ports, 7);
    std::string path = std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i)
        path += (i ? "." : "") + std::to_string(ports[i]);
    return path;
}

bool parseUnitChoice(const std::string &text, UnitChoice *choice)
{
    UnitChoice c;
    if (text.find('-') != std::string::npos) {
        // BUS-PORT[.PORT...]: numbers 1..255, up to seven ports.
        int numbers = 0;
        unsigned value = 0;
        bool digits = false, dash = false;
        for (size_t i = 0; i <= text.size(); ++i) {
            const char ch = i < text.size() ? text[i] : '\0';
            if (ch >= '0' && ch <= '9') {
                value = value * 10 + unsigned(ch - '0');
                if (value > 255)
                    return false;
                digits = true;
                continue;
            }
            if (!digits || value == 0 || (ch == '-' && dash) || (ch == '.' && !dash)
                || (ch != '-' && ch != '.' && ch != '\0'))
                return false;
            dash = dash || ch == '-';
            ++numbers;
            value = 0;
            digits = false;
        }
        if (!dash || numbers < 2 || numbers > 8)
            return false;
        c.port = text;
    } else {
        std::string digits = text;
        if (!digits.empty() && digits.back() >= 'A' && digits.back() <= 'Z') {
            c.revision = uint8_t(digits.back() - 'A' + 1);
            digits.pop_back();
        }
        if (digits.empty() || digits.size() > 10)
            return false;
        uint64_t value = 0;
        for (char ch : digits) {
            if (ch < '0' || ch > '9')
                return false;
            value = value * 10 + uint64_t(ch - '0');
        }
        if (value == 0 || value > 0xFFFFFFFFu)
            return false;
        c.serial = uint32_t(value);
    }
    *choice = c;
    return true;
}

void DeviceLink::setUnitChoice(const UnitChoice &choice)
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_choice = choice;
    m_inUse.clear();
}

UnitChoice DeviceLink::unitChoice() const
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_choice;
}

bool DeviceLink::setChoiceBoardSerial(const std::string &port, const std::string &boardSerial)
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    if (port.empty() || m_choice.port != port)
        return false;
    m_choice.boardSerial = boardSerial;
    return true;
}

void DeviceLink::setBoardSerialReader(std::function<std::string()> read)
{
    m_readBoardSerial = std::move(read);
}

std::string DeviceLink::unitPort() const
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_unitPort;
}

std::string DeviceLink::unitInUse() const
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_inUse;
}

void DeviceLink::noteInUse(const std::string &port, const UnitClaims::Holder &holder)
{
    std::string text = "unit " + (holder.port.empty() ? port : holder.port);
    if (!holder.serial.empty())
        text += " (serial " + holder.serial + ")";
    // A lock file without a process id is not one of ours.
    text += holder.pid > 0 ? " is in use by process " + std::to_string(holder.pid) : std::string(" is held by another program");
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_inUse = text;
}

bool DeviceLink::mayOpen(libusb_device *device)
{
    const std::string port = unitPortPath(device);
    if (!m_openPort.empty() && port != m_openPort)
        return false;
    UnitClaims::Holder holder;
    if (!m_claims.take(UnitClaims::portKey(port), port, std::string(), &holder)) {
        noteInUse(port, holder);
        return false;
    }
    return true;
}

bool DeviceLink::claimSerial(libusb_device_handle *handle, uint32_t deviceNumber, uint8_t revision)
{
    const std::string key = UnitClaims::serialKey(deviceNumber);
    const std::string port = unitPortPath(libusb_get_device(handle));
    const std::string serial = serialText(deviceNumber, revision).toStdString();
    UnitClaims::Holder holder;
    if (!m_claims.take(key, port, serial, &holder)) {
        noteInUse(port, holder);
        return false;
    }
    // The port's claim names the serial too, for whoever finds it taken.
    m_claims.release(UnitClaims::portKey(port));
    m_claims.take(UnitClaims::portKey(port), port, serial, nullptr);
    m_claimedSerial = key;
    return true;
}

bool DeviceLink::identityIs(libusb_device_handle *handle, uint32_t deviceNumber, uint8_t revision)
{
    m_handle = handle;
    if (api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000) != 0)
        return false;
    uint8_t identity[5] = {};
    int identityLength = sizeof identity;
    if (api_transfer(NV_API_CMD_GET_IDENTITY, nullptr, 0, identity, &identityLength, 1000) != 0
        || identityLength < 4 || identityDeviceNumber(identity) != deviceNumber)
        return false;
    if (revision != 0 && (identityLength < 5 || identity[4] != revision))
        return false;
    return claimSerial(handle, deviceNumber, identityLength >= 5 ? identity[4] : 0);
}

void DeviceLink::resetConnectAttempts()
{
    m_connectAttempts = 0;
    const ModelInfo record = modelRecord();
    if (m_handle && record.serialNumber != 0 && !m_claims.holds(UnitClaims::serialKey(record.serialNumber)))
        claimSerial(m_handle, record.serialNumber, record.hwRevision);
}

bool DeviceLink::unitFitsChoice() const
{
    const UnitChoice choice = unitChoice();
    const std::string port = unitPort();
    if (!choice.port.empty() && !port.empty() && port != choice.port)
        return false;
    return choice.serial == 0 || m_claimedSerial.empty() || m_claimedSerial == UnitClaims::serialKey(choice.serial);
}

void DeviceLink::forgetUnit()
{
    if (m_connected)
        return;
    {
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_unitPort.clear();
    }
    m_claimedSerial.clear();
    m_claims.releaseAll();
    m_connectAttempts = 100;
}

bool DeviceLink::fitsChoice(libusb_device *device, bool firstGeneration) const
{
    const UnitChoice choice = unitChoice();
    if (!choice.port.empty())
        return unitPortPath(device) == choice.port;
    // A first-generation unit names no serial number.
    return !(firstGeneration && choice.serial != 0);
}

bool DeviceLink::mayBeUnitBootloader(libusb_device *device) const
{
    const UnitChoice choice = unitChoice();
    const std::string unit = unitPort();
    if (!choice.port.empty())
        return unitPortPath(device) == choice.port;
    if (!unit.empty())
        return unitPortPath(device) == unit;
    return choice.serial == 0;
}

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

namespace {

// Links share libusb's default context, so one link's plug callback may run
// on another link's thread while its own link is letting go of it: the
// callback reaches its link only through this table, under its lock, and a
// link that has left the table is never called again.
std::mutex g_plugWatchersLock;
std::map<DeviceLink *, std::function<void()>> g_plugWatchers;

}  // namespace

bool DeviceLink::watchPlugs(std::function<void()> changed)
{
    if (!m_plugCallbacks.empty())
        return true;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) || libusb_init(nullptr) != 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(g_plugWatchersLock);
        g_plugWatchers[this] = std::move(changed);
    }
    const auto plugged = [](libusb_context *, libusb_device *, libusb_hotplug_event, void *link) -> int {
        std::lock_guard<std::mutex> lock(g_plugWatchersLock);
        const auto watcher = g_plugWatchers.find(static_cast<DeviceLink *>(link));
        if (watcher != g_plugWatchers.end())
            watcher->second();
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
        forgetPlugWatcher();
        libusb_exit(nullptr);
        return false;
    }
    return true;
}

void DeviceLink::forgetPlugWatcher()
{
    std::lock_guard<std::mutex> lock(g_plugWatchersLock);
    g_plugWatchers.erase(this);
}

void DeviceLink::unwatchPlugs()
{
    if (m_plugCallbacks.empty())
        return;
    for (int handle : m_plugCallbacks)
        libusb_hotplug_deregister_callback(nullptr, handle);
    m_plugCallbacks.clear();
    // A callback already running on another thread finishes before this
    // returns; none starts after.
    forgetPlugWatcher();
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
    return probeWithReference(isApiIdentity, [this](libusb_device *d) { return fitsChoice(d, false); });
}

bool DeviceLink::probe_kite_device()
{
    return probeWithReference(isKiteIdentity, [this](libusb_device *d) { return fitsChoice(d, true); });
}

bool DeviceLink::probe_dfu_bootloader()
{
    std::string port;
    const bool found = probeWithReference(isDfuIdentity, [this, &port](libusb_device *d) {
        if (!mayBeUnitBootloader(d))
            return false;
        port = unitPortPath(d);
        return true;
    });
    std::lock_guard<std::mutex> lock(m_recordMutex);
    m_bootloaderPort = port;
    return found;
}

std::string DeviceLink::bootloaderPort() const
{
    std::lock_guard<std::mutex> lock(m_recordMutex);
    return m_bootloaderPort;
}

int DeviceLink::unitBootloader(uint8_t *bus, uint8_t *address)
{
    const bool ownReference = !m_connected;
    if (ownReference && libusb_init(nullptr) != 0)
        return 0;
    int found = 0;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            break;
        if (!isDfuIdentity(descriptor) || !mayBeUnitBootloader(list[i]))
            continue;
        if (++found == 1) {
            *bus = libusb_get_bus_number(list[i]);
            *address = libusb_get_device_address(list[i]);
        }
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    if (ownReference)
        libusb_exit(nullptr);
    return std::min(found, 2);
}

std::vector<UnitEntry> DeviceLink::listUnits(bool identify, const UnitChoice &filter)
{
    std::vector<UnitEntry> units;
    if (m_connected || libusb_init(nullptr) != 0)
        return units;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count >= 0)
        usbtap::listed(list, count);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0)
            break;
        const bool dfu = isDfuIdentity(descriptor), kite = isKiteIdentity(descriptor);
        const bool api = !dfu && isApiIdentity(descriptor);
        if (!dfu && !kite && !api)
            continue;
        UnitEntry unit;
        unit.port = unitPortPath(list[i]);
        if (!filter.port.empty() && unit.port != filter.port)
            continue;
        unit.bus = libusb_get_bus_number(list[i]);
        unit.address = libusb_get_device_address(list[i]);
        unit.generation = kite ? 1 : 2;
        unit.state = dfu ? UnitEntry::Bootloader : UnitEntry::Running;
        if (!identify || dfu) {
            units.push_back(unit);
            continue;
        }
        // A unit another process claimed is left alone, not even opened.
        UnitClaims::Holder holder;
        const std::string portKey = UnitClaims::portKey(unit.port);
        const bool held = m_claims.holds(portKey);
        if (!held && !m_claims.take(portKey, unit.port, std::string(), &holder)) {
            unit.state = UnitEntry::Busy;
            unit.heldBy = holder.pid;
            unit.heldSerial = holder.serial;
            units.push_back(unit);
            continue;
        }
        const int interface = kite ? RadioInterface : ApiInterface;
        int claimed = 0;
        bool detached = false;
        libusb_device_handle *handle = openAndClaim(list[i], interface, &claimed, true, &detached);
        if (!handle) {
            unit.state = claimed == LIBUSB_ERROR_BUSY ? UnitEntry::Busy : UnitEntry::Unreachable;
        } else {
            if (api) {
                m_handle = handle;
                uint8_t identity[5] = {};
                int identityLength = sizeof identity;
                if (api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000) == 0
                    && api_transfer(NV_API_CMD_GET_IDENTITY, nullptr, 0, identity, &identityLength, 1000) == 0
                    && identityLength >= 4) {
                    unit.identified = true;
                    unit.serial = identityDeviceNumber(identity);
                    unit.revision = identityLength >= 5 ? identity[4] : 0;
                } else {
                    unit.state = UnitEntry::Unreachable;
                }
                m_handle = nullptr;
            }
            libusb_release_interface(handle, interface);
            // A look leaves the unit as it was found.
            if (detached)
                libusb_attach_kernel_driver(handle, interface);
            usbtap::closing(handle);
            libusb_close(handle);
        }
        if (!held)
            m_claims.release(portKey);
        units.push_back(unit);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    // By port, numbers compared as numbers: libusb lists in an order of its own.
    const auto numbers = [](const std::string &port) {
        std::vector<int> n(1, 0);
        for (char c : port) {
            if (c >= '0' && c <= '9')
                n.back() = n.back() * 10 + (c - '0');
            else
                n.push_back(0);
        }
        return n;
    };
    std::stable_sort(units.begin(), units.end(),
                     [&](const UnitEntry &a, const UnitEntry &b) { return numbers(a.port) < numbers(b.port); });
    return units;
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
    const std::string boardSerial = unitChoice().boardSerial;
    const DeviceTest mayOpenHere = [this](libusb_device *d) { return fitsChoice(d, true) && mayOpen(d); };
    m_handle = openFirst(isKiteIdentity, mayOpenHere, RadioInterface, [this, &boardSerial](libusb_device_handle *handle) {
        if (boardSerial.empty() || !m_readBoardSerial)
            return true;
        // Another board on the unit's port is not the unit; one that names
        // none (its boot loader, say) may still be it.
        m_handle = handle;
        const std::string read = m_readBoardSerial();
        return read.empty() || read == boardSerial;
    });
}

void DeviceLink::api_open_device(uint16_t vid, uint16_t pid)
{
    const UnitChoice choice = unitChoice();
    const DeviceTest mayOpenHere = [this](libusb_device *d) { return mayOpen(d); };
    m_handle = openFirst(sameIds(vid, pid), mayOpenHere, ApiInterface, [this, choice](libusb_device_handle *handle) {
        // A chosen serial number is the unit's; any other is passed over.
        if (choice.serial != 0)
            return identityIs(handle, choice.serial, choice.revision);
        m_handle = handle;
        // A device left in pass-through by an earlier run answers API
        // frames again after this.
        api_transfer(NV_API_CMD_RADIO_PASSTHROUGH_OFF, nullptr, 0, nullptr, nullptr, 7000);
        return api_transfer(NV_API_CMD_PING, nullptr, 0, nullptr, nullptr, 1000) == 0;
    });
}

void DeviceLink::api_reopen_device(uint16_t vid, uint16_t pid, uint32_t deviceNumber)
{
    // The same device is the one whose identity reply carries the device
    // number we last read (a device without one is not it).
    const DeviceTest mayOpenHere = [this](libusb_device *d) { return mayOpen(d); };
    m_handle = openFirst(sameIds(vid, pid), mayOpenHere, ApiInterface,
                         [this, deviceNumber](libusb_device_handle *handle) {
                             return identityIs(handle, deviceNumber, 0);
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
    const UnitChoice choice = unitChoice();
    // A quiet connect brings back the unit of a job: the one identified
    // before (never any unit once its tries are used up), or one on the
    // port the unit was on.
    m_openPort = !choice.port.empty() ? choice.port : quiet ? unitPort() : std::string();
    if (m_connectAttempts <= 6 || (quiet && m_connectAttempts == 7)) {
        if (m_connectAttempts <= 6)
            ++m_connectAttempts;
        api_reopen_device(ApiVendorId, ApiProductId, modelRecord().serialNumber);
    } else if (!choice.chosen() && m_recentRestart && m_recentRestart()) {
        // Another copy may be restarting whatever unit an open would take.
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
    const UnitChoice choice = unitChoice();
    m_openPort = !choice.port.empty() ? choice.port : quiet ? unitPort() : std::string();
    kite_open_device();
    return finishConnect(RadioInterface, kite::Radio1Device, quiet);
}

// After an open: keep the reference with the handle, or drop it.
bool DeviceLink::finishConnect(int interfaceNumber, int mode, bool quiet)
{
    m_openPort.clear();
    if (!m_handle) {
        // Only the claims of the unit being driven stay.
        const std::string unit = unitPort();
        m_claims.releaseAllBut(unit.empty() ? std::string() : UnitClaims::portKey(unit), m_claimedSerial);
        libusb_exit(nullptr);
        return false;
    }
    {
        const std::string port = unitPortPath(libusb_get_device(m_handle));
        std::lock_guard<std::mutex> lock(m_recordMutex);
        m_unitPort = port;
        m_inUse.clear();
    }
    // The serial claim stays only when it is this unit's.
    if (!m_claimedSerial.empty() && interfaceNumber != ApiInterface)
        m_claimedSerial.clear();
    m_claims.releaseAllBut(UnitClaims::portKey(unitPort()), m_claimedSerial);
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
    // A unit lost is no longer this link's unless it was chosen; one
    // restarting (a quiet close) stays claimed for its return.
    if (!quiet && !unitChoice().chosen()) {
        {
            std::lock_guard<std::mutex> lock(m_recordMutex);
            m_unitPort.clear();
        }
        m_claimedSerial.clear();
        m_claims.releaseAll();
    }
}
