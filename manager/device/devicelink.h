// The link to the device: USB discovery, the one open connection and the
// API request/reply transport.  A plain object used by the worker thread
// only; the connected flag, the mode and the model record may be read from
// any thread.
#pragma once

#include "modelcatalogue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct libusb_device_handle;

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
    // leaves.  libusb calls it from its event handling on this thread,
    // during a transfer or in handlePlugEvents().  Watching holds a libusb
    // reference until unwatchPlugs(); false, with nothing held, where
    // hotplug is not available (the poll alone sees changes then).
    bool watchPlugs(std::function<void()> changed);
    void unwatchPlugs();
    // While idle, wait for one of these to be readable, then let
    // handlePlugEvents() serve what libusb has to tell.
    std::vector<int> plugEventFds() const;
    void handlePlugEvents();

    int connectAttempts() const { return m_connectAttempts; }
    // The connected device is identified: the next reconnects look for it.
    void resetConnectAttempts() { m_connectAttempts = 0; }

private:
    void closeConnection(int interfaceNumber, int mode, bool quiet);
    bool finishConnect(int interfaceNumber, int mode, bool quiet);

    libusb_device_handle *m_handle = nullptr;
    std::atomic<bool> m_connected{false};
    std::atomic<int> m_mode{kite::NoDevice};
    int m_interface = -1;
    // 100: the first connection after start-up opens any device.
    uint8_t m_connectAttempts = 100;
    std::function<bool()> m_recentRestart;
    std::function<void()> m_plugChanged;
    std::vector<int> m_plugCallbacks;

    mutable std::mutex m_recordMutex;
    ModelInfo m_record;
};
