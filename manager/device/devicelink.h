// The link to the device: USB discovery, the one open connection and the
// API request/reply transport.  A plain object used by the worker thread
// only; the connected flag, the mode and the model record may be read from
// any thread.
#pragma once

#include "modelcatalogue.h"
#include "unitclaim.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct libusb_device;
struct libusb_device_handle;

// The unit the link drives when several may be plugged in: by its port
// (no other unit is even opened), by its serial number (others are at most
// identified), or both.
struct UnitChoice {
    std::string port;      // a port path "BUS-PORT[.PORT...]"; empty: any
    uint32_t serial = 0;   // a second-generation device number; 0: any
    uint8_t revision = 0;  // with the serial, when given: the revision it must have
    // With the port: the board serial a first-generation unit there must not
    // contradict (the radio's register, as read); empty: the port alone.
    std::string boardSerial;
    bool chosen() const { return !port.empty() || serial != 0; }
    bool operator==(const UnitChoice &o) const
    {
        return port == o.port && serial == o.serial && revision == o.revision && boardSerial == o.boardSerial;
    }
};

// "1-4.2" (a port path) or "123200418" / "123200418B" (a serial number as
// `serialText` prints it, with or without the revision letter).
bool parseUnitChoice(const std::string &text, UnitChoice *choice);
// The port path of a device on the bus, "BUS-PORT[.PORT...]".
std::string unitPortPath(libusb_device *device);

// One unit of the product line on the bus, as a listing sees it.
struct UnitEntry {
    enum State { Running, Bootloader, Busy, Unreachable };
    std::string port;
    uint8_t bus = 0, address = 0;
    int generation = 0;      // 1 or 2 (the controller's bootloader: 2)
    State state = Running;
    bool identified = false; // serial and revision read
    uint32_t serial = 0;
    uint8_t revision = 0;
    long heldBy = 0;         // Busy: the process that claimed it, 0 when another program holds it
    std::string heldSerial;  // Busy: the serial its holder wrote down
};

namespace kite {

// The connection modes as the window is told of them.
enum UsbCommsMode : int {
    NoDevice = 0,
    ApiDevice = 1,
    Radio1Device = 2,
    DfuBootloader = 3,
    VideoDevice = 4,
};

}  // namespace kite

class DeviceLink {
public:
    DeviceLink() = default;
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;

    // Asked before a fresh second-generation open: true while another copy
    // of the program may still be restarting the device.
    void setRestartHoldBack(std::function<bool()> recentRestart);

    // One request and its reply: 0 when the device answered `cmd`, 1 when
    // only other replies came within the timeout, a negative libusb code
    // when a send or a read failed.  `replyLength`: capacity in, stored
    // length out.
    int api_transfer(uint8_t cmd, const uint8_t *payload, int length, uint8_t *reply, int *replyLength,
                     unsigned int timeoutMs);

    bool probe_api_device();
    bool probe_kite_device();
    bool probe_dfu_bootloader();
    bool probe_video_device();

    void kite_open_device();
    void api_open_device(uint16_t vid, uint16_t pid);
    void api_reopen_device(uint16_t vid, uint16_t pid, uint32_t deviceNumber);

    // True when connected afterwards; unless quiet the mode becomes the
    // connection's.  The libusb reference is held until the close.
    bool api_connect(bool quiet);
    bool kite_connect(bool quiet);
    // Release the interface of that variant, close, drop the reference;
    // unless quiet the mode becomes the variant's.
    void api_close(bool quiet);
    void kite_close(bool quiet);

    bool isConnected() const { return m_connected; }
    libusb_device_handle *deviceHandle() const { return m_handle; }
    // The interface the open connection claimed, -1 without one.
    int interfaceNumber() const { return m_interface; }

    // The mode last reported for the connection (a kite::UsbCommsMode).
    int mode() const { return m_mode; }
    void setMode(int mode) { m_mode = mode; }

    // The identity read from the device or chosen by the operator; its
    // serial number picks the device to reopen.
    ModelInfo modelRecord() const;
    void setModelRecord(const ModelInfo &record);

    // Plug detection where libusb has hotplug support: `changed` is called
    // when a device with one of the product line's USB ids arrives or
    // leaves.  libusb calls it from its event handling, during a transfer
    // or in handlePlugEvents(), on this thread or, with several links in
    // one process, on another link's; never after unwatchPlugs() has
    // returned.  Watching holds a libusb
    // reference until unwatchPlugs(); false, with nothing held, where
    // hotplug is not available (the poll alone sees changes then).
    bool watchPlugs(std::function<void()> changed);
    void unwatchPlugs();
    // While idle, wait for one of these to be readable, then let
    // handlePlugEvents() serve what libusb has to tell.
    std::vector<int> plugEventFds() const;
    void handlePlugEvents();

    int connectAttempts() const { return m_connectAttempts; }
    // The connected device is identified: the next reconnects look for it
    // (and its serial number is claimed for this process).
    void resetConnectAttempts();

    // The unit to drive; set before the worker starts or between jobs.
    // A chosen unit is never held back by another copy's restart stamp.
    void setUnitChoice(const UnitChoice &choice);
    UnitChoice unitChoice() const;
    // Adds the board serial to a choice still held to `port` (it may have
    // changed since the caller looked); false when it was not.
    bool setChoiceBoardSerial(const std::string &port, const std::string &boardSerial);
    // Reads the board serial of the first-generation unit being opened (the
    // handle is deviceHandle(), not yet connected); empty when the unit has
    // none or it cannot be read.  Asked only while a board serial is chosen.
    void setBoardSerialReader(std::function<std::string()> read);
    // The port of the unit this link drives, kept while it restarts;
    // empty before the first connection and after it was lost.
    std::string unitPort() const;
    // The port of the controller bootloader the last probe found; empty
    // when it found none.
    std::string bootloaderPort() const;
    // Whether the unit this link drives (open, or kept through a restart)
    // is the chosen one, as far as it is known: the port it is on, the
    // serial number it was identified by.  Worker thread.
    bool unitFitsChoice() const;
    // After the close of a unit no longer chosen: its claims go and the next
    // open is a fresh one that follows the choice (not a reopen of the
    // serial number last read).  Worker thread, with no connection open.
    void forgetUnit();
    // Set when a unit was passed over because another process claimed it:
    // "unit 1-4.2 (serial 123200418B) is in use by process 4711".
    std::string unitInUse() const;

    // Every unit of the product line on the bus, ordered by port, with no
    // connection open: identities only (no version reads, no settings, no
    // reset).  `identify`: second-generation units are opened to read
    // their serial numbers; a unit another program holds, or that another
    // process claimed, is listed busy and not opened further.  Units that
    // do not fit `filter` (by port) are not looked at.
    std::vector<UnitEntry> listUnits(bool identify, const UnitChoice &filter = UnitChoice());

    // The controller bootloader the unit may have become: on the chosen
    // port, else on the port the unit was on, else the only one on the
    // bus.  1 with its bus and address, 0 when there is none, 2 when
    // several could be it.
    int unitBootloader(uint8_t *bus, uint8_t *address);

private:
    void closeConnection(int interfaceNumber, int mode, bool quiet);
    bool finishConnect(int interfaceNumber, int mode, bool quiet);
    // Whether `device` may be opened for the open in progress (its port
    // fits, no other process claimed it); claims its port when it may.
    bool mayOpen(libusb_device *device);
    // The identity test of an open: the unit answers 0x32 and names the
    // device number (and the revision when one is asked); claims the serial.
    bool identityIs(libusb_device_handle *handle, uint32_t deviceNumber, uint8_t revision);
    bool claimSerial(libusb_device_handle *handle, uint32_t deviceNumber, uint8_t revision);
    // Candidate tests of the probes.
    bool fitsChoice(libusb_device *device, bool firstGeneration) const;
    bool mayBeUnitBootloader(libusb_device *device) const;
    void forgetPlugWatcher();
    void noteInUse(const std::string &port, const UnitClaims::Holder &holder);

    libusb_device_handle *m_handle = nullptr;
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_mode{kite::NoDevice};
    int m_interface = -1;
    // 100: the first connection after start-up opens any device.
    uint8_t m_connectAttempts = 100;
    std::function<bool()> m_recentRestart;
    std::function<std::string()> m_readBoardSerial;
    std::vector<int> m_plugCallbacks;

    mutable std::mutex m_recordMutex;
    ModelInfo m_record;
    UnitChoice m_choice;
    std::string m_inUse;
    std::string m_unitPort;
    std::string m_bootloaderPort;
    // Worker thread only.
    std::string m_openPort;     // the port the open in progress is held to; empty: any
    UnitClaims m_claims;
    std::string m_claimedSerial;  // the serial key held for the unit
};
