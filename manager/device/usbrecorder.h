// A recording of a run's USB traffic: every unit of the product line as
// enumerated (other devices on the bus are left out) and every bulk transfer, one JSON object per line (docs/recordings.md), each line
// written to the file as it happens, so that a run that ends badly leaves a
// readable file up to its last exchange.  The device link passes every
// enumeration, open, close and transfer through the taps below; without an
// installed recorder they cost one atomic load.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct libusb_device;
struct libusb_device_handle;

class UsbRecorder {
public:
    static constexpr uint64_t DefaultLimitBytes = 64ull << 20;
    // The first line and the line that says the limit was reached always fit.
    static constexpr uint64_t MinimumLimitBytes = 4096;

    struct Options {
        uint64_t limitBytes = DefaultLimitBytes;
        // Bytes written to the unit as an image: by default only their
        // length and SHA-256.
        bool images = false;
        std::string program;  // name and version, for the first line
    };

    UsbRecorder() = default;
    ~UsbRecorder();
    UsbRecorder(const UsbRecorder &) = delete;
    UsbRecorder &operator=(const UsbRecorder &) = delete;

    // Creates or empties `path` (a regular file or a new one) and writes the
    // first line.  False with a reason otherwise.
    bool open(const std::string &path, const Options &options, std::string *error);
    bool isOpen() const;
    // Called once when the recording ends early (the size limit, a write
    // error), with the text to show; the run goes on unrecorded.
    void setNotice(std::function<void(const std::string &)> notice);
    bool stopped() const;
    uint64_t bytesWritten() const;

    // The programs' --record: opened and installed, or null with a reason.
    // Destroying it uninstalls it.
    static std::unique_ptr<UsbRecorder> start(const std::string &path, const Options &options,
                                              std::function<void(const std::string &)> notice, std::string *error);
    // --record-limit: whole MiB from 1 to 65536.
    static bool parseLimitMiB(const std::string &text, uint64_t *bytes);

    // The recorder the taps use (null: none).  Installed before the worker
    // starts and removed after it ended.
    static void install(UsbRecorder *recorder);
    static UsbRecorder *installed();

    // What the taps report.
    void listed(libusb_device *const *list, ssize_t count);
    void opened(libusb_device *device, libusb_device_handle *handle, int interfaceNumber, int rc);
    void closing(libusb_device_handle *handle);
    void transfer(libusb_device_handle *handle, unsigned char endpoint, const unsigned char *data, int length,
                  int transferred, unsigned timeoutMs, int rc, int64_t startMs, int64_t endMs);

private:
    struct Unit {
        int id;
        uint8_t bus, port, address;
        uint16_t vid, pid, bcd;
        uint8_t deviceClass;
        bool present;
        // An API request frame goes out in pieces: what is left of the one
        // under way, and whether it carries image bytes.
        int frameLeft;
        bool frameImage;
    };
    Unit *unitOf(libusb_device *device, bool announce);
    Unit *unitOfHandle(libusb_device_handle *handle);
    bool imageBytes(Unit *unit, const unsigned char *data, int length);
    void writeLine(std::string &line);
    void stop(const char *reason, const std::string &notice);
    int64_t sinceStart(int64_t ms) const { return ms - m_startMs; }

    mutable std::mutex m_mutex;
    int m_fd = -1;
    bool m_stopped = false;
    Options m_options;
    uint64_t m_written = 0;
    int64_t m_startMs = 0;
    std::vector<Unit> m_units;
    std::vector<std::pair<libusb_device_handle *, int>> m_handles;  // open handle -> unit id
    std::function<void(const std::string &)> m_notice;
    std::string m_line;
};

// The taps of the device link: every USB operation whose outcome a
// recording holds goes through one of these.
namespace usbtap {

int bulkTransfer(libusb_device_handle *handle, unsigned char endpoint, unsigned char *data, int length,
                 int *transferred, unsigned int timeoutMs);
// After libusb_get_device_list: what is on the bus.
void listed(libusb_device *const *list, ssize_t count);
// After an open and claim: `handle` null when libusb_open failed with `rc`,
// otherwise `rc` is the claim's result.
void opened(libusb_device *device, libusb_device_handle *handle, int interfaceNumber, int rc);
// Before libusb_close.
void closing(libusb_device_handle *handle);

}  // namespace usbtap
