/*
 * Writes USB traffic to a file as one JSON object per line: a header, then units appearing and
 * leaving, handles opening and closing, and bulk transfers. The usbtap functions at the end are
 * the way in; they look up the installed recorder and do no recording when there is none. The
 * recorder numbers units as it meets them, ties handles to those numbers and labels transfers with
 * them, using 0 for an unknown handle. One mutex guards the file, the tables and the counters.
 * After the size limit or a write error recording stops, while the transfers themselves go on.
 */
#include "usbrecorder.h"

#include "apiprotocol.h"

#include "kite_clock.h"

#include <libusb-1.0/libusb.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Not an owner: start() hands the recorder to its caller, and the destructor clears this pointer
// if it still names that recorder.
std::atomic<UsbRecorder *> g_recorder{nullptr};

constexpr char Hex[] = "0123456789abcdef";

// Grows the string once and fills it by index; the byte 0xAB becomes "ab". The length must not be
// negative.
void appendHex(std::string &out, const unsigned char *data, int length)
{
    const size_t at = out.size();
    out.resize(at + size_t(length) * 2);
    for (int i = 0; i < length; ++i) {
        out[at + size_t(i) * 2] = Hex[data[i] >> 4];
        out[at + size_t(i) * 2 + 1] = Hex[data[i] & 15];
    }
}

// For short pieces: one call adds at most 255 characters and cuts the rest. Text of free length,
// such as the program name or transfer data, must go through appendJsonString or appendHex, or the
// JSON line would lose its end.
void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *format, ...)
{
    char buf[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n > 0)
        out.append(buf, size_t(std::min(n, int(sizeof buf) - 1)));
}

// A JSON string of plain text: quotes, backslashes and control characters
// escaped.
void appendJsonString(std::string &out, const std::string &text)
{
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            appendf(out, "\\u%04x", unsigned(c));
        } else {
            out += char(c);
        }
    }
    out += '"';
}

bool isImageCommand(uint8_t cmd)
{
    return cmd == kite::NV_API_CMD_CONTROLLER_UPGRADE_DATA || cmd == kite::NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_DATA
        || cmd == kite::NV_API_CMD_USB_DRIVER_UPGRADE_DATA || cmd == kite::NV_API_CMD_FLASH_WRITE_DATA;
}

// Only the product line's units are recorded, not the other devices of the
// user's computer.
bool isProductLine(const libusb_device_descriptor &d)
{
    return (d.idVendor == kite::ApiVendorId && d.idProduct == kite::ApiProductId)
        || (d.idVendor == kite::RadioVendorId && d.idProduct == kite::RadioProductId)
        || (d.idVendor == kite::VideoVendorId && d.idProduct == kite::VideoProductId);
}

// The first-generation request that carries a line of an application image.
constexpr uint8_t RadioImageLine = 0x8E;

}  // namespace

UsbRecorder::~UsbRecorder()
{
    // The comparison keeps a recorder from uninstalling another one that took its place.
    if (installed() == this)
        install(nullptr);
    if (m_fd >= 0)
        ::close(m_fd);
}

// The checks that need no file come before the open call, because O_TRUNC empties an existing
// file: a refused limit or a second open leaves it as it was. On failure the recorder is closed
// and `error`, if given, holds the reason.
bool UsbRecorder::open(const std::string &path, const Options &options, std::string *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    if (m_fd >= 0)
        return fail("a recording is already open");
    if (options.limitBytes < MinimumLimitBytes)
        return fail("the size limit is below " + std::to_string(MinimumLimitBytes) + " bytes");
    // A path that does not exist fails stat and passes on, to be created below. Pipes and devices
    // are refused here.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return fail("cannot record to " + path + ": not a regular file");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("cannot record to " + path + ": " + std::strerror(errno));
    // The state is set before the header is written, since writeLine drops lines while m_fd is
    // negative or m_stopped is set.
    m_fd = fd;
    m_options = options;
    m_stopped = false;
    m_written = 0;
    m_units.clear();
    m_handles.clear();
    m_startMs = kite_clock_now_ms();

    // The wall clock goes into the header alone; the "t" of later lines comes from
    // kite_clock_now_ms.
    int64_t sec = 0;
    int32_t usec = 0;
    kite_clock_wall(&sec, &usec);
    const time_t wall = time_t(sec);
    tm utc;
    gmtime_r(&wall, &utc);
    char started[40];
    std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string line = "{\"recording\":\"kite-usb\",\"version\":1,\"program\":";
    appendJsonString(line, options.program);
    appendf(line, ",\"started\":\"%s.%03dZ\",\"images\":\"%s\",\"limit\":%llu}\n", started, int(usec / 1000),
            options.images ? "bytes" : "sha256", static_cast<unsigned long long>(options.limitBytes));
    writeLine(line);
    // writeLine returns nothing, so m_stopped is the sign that the header was not written. start()
    // sets the notice only after open, so there this failure reaches the caller as the error text.
    if (m_stopped) {
        ::close(m_fd);
        m_fd = -1;
        return fail("cannot write to " + path);
    }
    return true;
}

bool UsbRecorder::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fd >= 0;
}

void UsbRecorder::setNotice(std::function<void(const std::string &)> notice)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notice = std::move(notice);
}

bool UsbRecorder::stopped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopped;
}

uint64_t UsbRecorder::bytesWritten() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

// Installs the recorder last, so the taps never meet one without its header line and notice. The
// caller owns the result and must keep it as long as it wants to record; null means that nothing
// was installed.
std::unique_ptr<UsbRecorder> UsbRecorder::start(const std::string &path, const Options &options,
                                                std::function<void(const std::string &)> notice, std::string *error)
{
    std::unique_ptr<UsbRecorder> recorder(new UsbRecorder);
    if (!recorder->open(path, options, error))
        return nullptr;
    recorder->setNotice(std::move(notice));
    install(recorder.get());
    return recorder;
}

// At most five digits get through to stoul, so it cannot throw for range. "16" gives 16777216
// bytes, "0" and "65537" are refused, and *bytes is left untouched on refusal.
bool UsbRecorder::parseLimitMiB(const std::string &text, uint64_t *bytes)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long mib = std::stoul(text);
    if (mib < 1 || mib > 65536)
        return false;
    *bytes = uint64_t(mib) << 20;
    return true;
}

void UsbRecorder::install(UsbRecorder *recorder)
{
    // The release store pairs with the acquire load in installed(), so a thread that sees the
    // pointer also sees the recorder set up before it.
    g_recorder.store(recorder, std::memory_order_release);
}

UsbRecorder *UsbRecorder::installed()
{
    return g_recorder.load(std::memory_order_acquire);
}

// The room the last line needs, kept free below the limit.
static constexpr uint64_t StopLineRoom = 128;

// Needs m_mutex held by the caller. A notice sent from here or from stop() runs under that lock,
// so it must not call isOpen, stopped, bytesWritten or anything else that locks the recorder
// again.
void UsbRecorder::writeLine(std::string &line)
{
    if (m_fd < 0 || m_stopped)
        return;
    // With a limit of 1000000 and 999800 bytes written, a line of 72 still fits exactly with the
    // reserve of 128; a line of 73 stops the recording and is dropped.
    if (m_written + line.size() + StopLineRoom > m_options.limitBytes) {
        stop("size limit", "the recording stopped at its size limit of " + std::to_string(m_options.limitBytes)
                               + " bytes; the run goes on unrecorded");
        return;
    }
    // One write per line: what reached the file is whole lines.
    size_t done = 0;
    // Goes on after a partial write and repeats an interrupted one. Any other failure ends the
    // recording for good, and m_written grows only by complete lines.
    while (done < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_stopped = true;
            if (m_notice)
                m_notice(std::string("the recording stopped: ") + std::strerror(errno));
            return;
        }
        done += size_t(n);
    }
    m_written += line.size();
}

// Writes to the file directly: through writeLine the closing line would meet the same limit check
// and call stop again. With the reason "size limit" it stays under 70 characters, well within
// StopLineRoom.
void UsbRecorder::stop(const char *reason, const std::string &notice)
{
    std::string line;
    appendf(line, "{\"t\":%lld,\"event\":\"stopped\",\"reason\":\"%s\"}\n",
            static_cast<long long>(sinceStart(kite_clock_now_ms())), reason);
    if (::write(m_fd, line.data(), line.size()) == ssize_t(line.size()))
        m_written += line.size();
    m_stopped = true;
    if (m_notice)
        m_notice(notice);
}

// Finds the unit by bus, address and descriptor values, not by the libusb pointer. A unit that
// comes back under a new address, or after it was marked gone, therefore gets a new number. Null
// means another kind of device, or an unknown one when `announce` is false. The pointer leads into
// m_units, so use it at once and keep the number instead, as m_handles does.
UsbRecorder::Unit *UsbRecorder::unitOf(libusb_device *device, bool announce)
{
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(device, &d) != 0 || !isProductLine(d))
        return nullptr;
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t port = libusb_get_port_number(device);
    const uint8_t address = libusb_get_device_address(device);
    for (Unit &u : m_units) {
        if (u.present && u.bus == bus && u.address == address && u.vid == d.idVendor && u.pid == d.idProduct
            && u.bcd == d.bcdDevice && u.deviceClass == d.bDeviceClass)
            return &u;
    }
    if (!announce)
        return nullptr;
    // Entries stay in m_units after the unit has gone, so the number is always the index plus one:
    // the third unit is number 3 at index 2. Erasing an entry would break the lookups by number.
    Unit u{int(m_units.size()) + 1, bus, port, address, d.idVendor, d.idProduct, d.bcdDevice, d.bDeviceClass,
           true, 0, false};
    std::string line;
    appendf(line,
            "{\"t\":%lld,\"event\":\"unit\",\"unit\":%d,\"vid\":\"%04x\",\"pid\":\"%04x\",\"bcd\":\"%04x\","
            "\"class\":%u,\"interfaces\":[",
            static_cast<long long>(sinceStart(kite_clock_now_ms())), u.id, unsigned(u.vid), unsigned(u.pid),
            unsigned(u.bcd), unsigned(u.deviceClass));
    // Needs no open handle. If the descriptor cannot be read, the list of interfaces is written
    // empty and the unit is still announced.
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) == 0 && config) {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface &itf = config->interface[i];
            if (itf.num_altsetting > 0)
                appendf(line, "%s%u", i ? "," : "", unsigned(itf.altsetting[0].bInterfaceNumber));
        }
        libusb_free_config_descriptor(config);
    }
    appendf(line, "],\"bus\":%u,\"port\":%u,\"address\":%u}\n", unsigned(bus), unsigned(port), unsigned(address));
    m_units.push_back(u);
    writeLine(line);
    return &m_units.back();
}

// Null for a handle that was not remembered by opened(), such as one of a device outside the
// product line.
UsbRecorder::Unit *UsbRecorder::unitOfHandle(libusb_device_handle *handle)
{
    for (const auto &h : m_handles)
        if (h.first == handle)
            return &m_units[size_t(h.second - 1)];
    return nullptr;
}

// Takes the list as the complete set of devices: a present unit that is not in it is written as
// gone.
void UsbRecorder::listed(libusb_device *const *list, ssize_t count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || m_stopped)
        return;
    // Sized before new units are added. With units 1 and 2 known and a list of unit 2 and a new
    // device, the new one becomes number 3, outside `seen`, and only unit 1 is marked gone.
    std::vector<bool> seen(m_units.size(), false);
    for (ssize_t i = 0; i < count; ++i) {
        if (Unit *u = unitOf(list[i], true)) {
            if (size_t(u->id - 1) < seen.size())
                seen[size_t(u->id - 1)] = true;
        }
    }
    for (size_t i = 0; i < seen.size(); ++i) {
        Unit &u = m_units[i];
        if (!u.present || seen[i])
            continue;
        u.present = false;
        std::string line;
        appendf(line, "{\"t\":%lld,\"event\":\"gone\",\"unit\":%d}\n",
                static_cast<long long>(sinceStart(kite_clock_now_ms())), u.id);
        writeLine(line);
    }
}

// Failed opens are written too, with their code, and a device of another kind as unit 0. Only a
// successful open of a known unit ties the handle to a number.
void UsbRecorder::opened(libusb_device *device, libusb_device_handle *handle, int interfaceNumber, int rc)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || m_stopped)
        return;
    Unit *u = unitOf(device, true);
    const int id = u ? u->id : 0;
    std::string line;
    appendf(line, "{\"t\":%lld,\"event\":\"open\",\"unit\":%d,\"interface\":%d,\"rc\":%d}\n",
            static_cast<long long>(sinceStart(kite_clock_now_ms())), id, interfaceNumber, rc);
    writeLine(line);
    if (handle && rc == 0 && u) {
        // A request left unfinished on an earlier connection must not swallow the first transfers
        // of this one.
        u->frameLeft = 0;
        m_handles.emplace_back(handle, id);
    }
}

void UsbRecorder::closing(libusb_device_handle *handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_handles.begin(); it != m_handles.end(); ++it) {
        if (it->first != handle)
            continue;
        const int id = it->second;
        // The entry goes even when recording has stopped, so a later handle at the same address is
        // not taken for this one. A handle that was never remembered writes no line.
        m_handles.erase(it);
        if (m_fd < 0 || m_stopped)
            return;
        std::string line;
        appendf(line, "{\"t\":%lld,\"event\":\"close\",\"unit\":%d}\n",
                static_cast<long long>(sinceStart(kite_clock_now_ms())), id);
        writeLine(line);
        return;
    }
}

// Whether an OUT transfer carries bytes of an image: an API data request and
// the pieces that continue it, a first-generation image line, or data
// outside any frame (the radio MAC writer's).  Zero-length packets carry
// nothing.
bool UsbRecorder::imageBytes(Unit *unit, const unsigned char *data, int length)
{
    if (length <= 0)
        return false;
    // Later pieces have no header, so they inherit the answer given for the first. Once the count
    // is down to zero or below, the next transfer is read as a new frame.
    if (unit && unit->frameLeft > 0) {
        unit->frameLeft -= length;
        return unit->frameImage;
    }
    if (length >= 5 && data[0] == 0x12 && data[1] == 0x34) {
        // The payload length is big-endian: bytes 0x04 0x00 mean 1024. If the first transfer
        // carries 512 bytes, 512 plus ApiFrameOverhead are still to come, and frameLeft holds that
        // number.
        const int total = ((data[3] << 8) | data[4]) + kite::ApiFrameOverhead;
        const bool image = isImageCommand(data[2]);
        if (unit) {
            unit->frameLeft = total - length;
            unit->frameImage = image;
        }
        return image;
    }
    if (length >= 3 && data[0] == 0xAA && data[1] == 0xBB)
        return data[2] == RadioImageLine;
    return true;
}

// Called after the transfer has ended, with its own start and end times, so "t" is when it began
// and "ms" how long it took.
void UsbRecorder::transfer(libusb_device_handle *handle, unsigned char endpoint, const unsigned char *data,
                           int length, int transferred, unsigned timeoutMs, int rc, int64_t startMs, int64_t endMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0 || m_stopped)
        return;
    Unit *u = unitOfHandle(handle);
    const bool out = (endpoint & LIBUSB_ENDPOINT_IN) == 0;
    // One buffer for every transfer line: no allocation per transfer.
    std::string &line = m_line;
    line.clear();
    appendf(line, "{\"t\":%lld,\"unit\":%d,\"ep\":\"%02x\",\"len\":%d,\"timeout\":%u,\"rc\":%d,\"done\":%d,\"ms\":%lld,",
            static_cast<long long>(sinceStart(startMs)), u ? u->id : 0, unsigned(endpoint), length, timeoutMs, rc,
            transferred, static_cast<long long>(endMs - startMs));
    // OUT lines show what was handed over, even if less was sent; IN lines show just the bytes
    // that arrived, as the rest of the buffer holds nothing received.
    const int shown = out ? length : std::max(0, transferred);
    // imageBytes moves the unit's frame count, so it must run once for each OUT transfer: here
    // when images are hashed, in the else branch when their bytes are kept. The digest covers this
    // one transfer, not the whole image.
    if (out && !m_options.images && imageBytes(u, data, length)) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(data, size_t(length), digest);
        line += "\"sha256\":\"";
        appendHex(line, digest, int(sizeof digest));
    } else {
        if (out && m_options.images)
            imageBytes(u, data, length);  // follows the frames all the same
        line += "\"data\":\"";
        if (data && shown > 0)
            appendHex(line, data, shown);
    }
    // A request cut short by a failed piece is not continued.
    if (out && rc != 0 && u)
        u->frameLeft = 0;
    line += "\"}\n";
    writeLine(line);
}

namespace usbtap {

// Gives the caller the same code and count as libusb, with or without a recorder.
int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                 int *transferred, unsigned int timeoutMs)
{
    UsbRecorder *recorder = UsbRecorder::installed();
    if (!recorder)
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeoutMs);
    // A local count, because the recorder needs the number even when the caller passes null for
    // `transferred`.
    int done = 0;
    const int64_t start = kite_clock_now_ms();
    const int rc = libusb_bulk_transfer(handle, endpoint, data, length, &done, timeoutMs);
    // Taken before the recorder is called, so waiting for its lock and writing the line do not
    // count as transfer time.
    const int64_t end = kite_clock_now_ms();
    if (transferred)
        *transferred = done;
    recorder->transfer(handle, endpoint, data, length, done, timeoutMs, rc, start, end);
    return rc;
}

// Call it while the list still holds its device references, since the recorder reads their
// descriptors.
void listed(libusb_device *const *list, ssize_t count)
{
    if (UsbRecorder *recorder = UsbRecorder::installed())
        recorder->listed(list, count);
}

void opened(libusb_device *device, libusb_device_handle *handle, int interfaceNumber, int rc)
{
    if (UsbRecorder *recorder = UsbRecorder::installed())
        recorder->opened(device, handle, interfaceNumber, rc);
}

// The handle serves only as a key for the lookup; nothing is asked of the device.
void closing(libusb_device_handle *handle)
{
    if (UsbRecorder *recorder = UsbRecorder::installed())
        recorder->closing(handle);
}

}  // namespace usbtap
