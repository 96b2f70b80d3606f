// The emulated bus behind the kernel's usbdevfs interface, for the real
// libusb.  Every device plugged into the emulator appears in a umockdev
// testbed: sysfs attributes and descriptors, and a device node whose ioctls
// (URBs, claims, resets, kernel drivers) this front end answers from the
// same device models that the libusb layer of libkiteemu serves.  A device
// behind a hub port ("1-4.2") has the hubs on its way in the testbed too.
// Unplugging fails the pending URBs and sends the remove uevent, as the
// kernel does.
//
// The process must run under umockdev's preload, and the testbed must exist
// before the process's first libusb_init: open the bus first.  Programs
// started from here inherit the testbed and the preload through the
// environment, each with a uevent socket of its own (uevent_names.cpp).
// The testbed goes when the process ends, however it ends.  The device
// timeline runs on the real clock.
#pragma once

#include "kemu.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace kemu {

class UsbdevfsBus {
public:
    // Runs this program again under umockdev's preload (`preloadLibrary`)
    // when it does not run under it yet; returns when it does, or when it
    // cannot be done (open() then says why).
    static void preloadSelf(char **argv, const char *preloadLibrary);

    // The process's bus, made on the first call; null, with the reason in
    // `why`, where umockdev cannot run.
    static UsbdevfsBus *open(std::string *why);

    // `path` (a temporary file or folder) is removed when the process ends,
    // also when it crashes or is killed; the testbed already is.
    static void removeAtExit(const std::string &path);

    // An empty bus again, on the real clock (kemu::reset() alone would go
    // back to virtual time).
    void reset();

    // Plugging and unplugging reach the testbed shortly after, as on a real
    // bus; this waits until they have (false when `timeoutMs` passed).
    bool settle(int timeoutMs = 5000);

    // What hosts did on a device's node, in order, as short texts: "open",
    // "close", "claim N", "release N", "reset", "driver? N", "detach N",
    // "discard", and every refused request ("claim N: busy", ...).
    std::vector<std::string> requests(const std::shared_ptr<Device> &device) const;
    void clearRequests(const std::shared_ptr<Device> &device);
    // IN URBs submitted and not yet completed, and files open on the node.
    int pendingIn(const std::shared_ptr<Device> &device) const;
    int openFiles(const std::shared_ptr<Device> &device) const;
    // Interfaces claimed now, by any host.
    std::vector<int> claimed(const std::shared_ptr<Device> &device) const;

    // A kernel driver bound to `interface` whenever the device enumerates;
    // a host must detach it before it can claim the interface.
    void bindKernelDriver(const std::shared_ptr<Device> &device, int interface, const std::string &driver);

    // The device node (/dev/bus/usb/001/NNN) while the device is on the bus.
    std::string nodePath(const std::shared_ptr<Device> &device) const;

    struct Impl;

private:
    UsbdevfsBus();
    Impl *d;
};

}  // namespace kemu

#pragma GCC visibility pop
