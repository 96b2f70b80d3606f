// Host side of the emulator tests: a small libusb user on the default context.
#pragma once

#include "kemu.h"

#include <libusb-1.0/libusb.h>

struct UsbHost {
    libusb_device_handle *handle = nullptr;
    bool initialised = false;

    ~UsbHost() { close(); }

    // Open the first device with this identity and claim `interface`.
    int open(uint16_t vid, uint16_t pid, int interface)
    {
        if (!initialised) {
            int rc = libusb_init(nullptr);
            if (rc)
                return rc;
            initialised = true;
        }
        handle = libusb_open_device_with_vid_pid(nullptr, vid, pid);
        if (!handle)
            return LIBUSB_ERROR_NO_DEVICE;
        return libusb_claim_interface(handle, interface);
    }

    void close()
    {
        if (handle)
            libusb_close(handle);
        handle = nullptr;
        if (initialised)
            libusb_exit(nullptr);
        initialised = false;
    }

    int send(const kemu::Bytes &data, unsigned timeout = 1000)
    {
        int n = -1;
        int rc = libusb_bulk_transfer(handle, 0x02, const_cast<unsigned char *>(data.data()), int(data.size()), &n,
                                      timeout);
        return rc ? rc : (n == int(data.size()) ? 0 : LIBUSB_ERROR_IO);
    }

    // The way the product sends an API request: 64-byte pieces, and a
    // zero-length packet after a full last piece.
    void sendPieces(const kemu::Bytes &data)
    {
        size_t off = 0;
        while (off < data.size()) {
            size_t n = std::min<size_t>(64, data.size() - off);
            send(kemu::Bytes(data.begin() + long(off), data.begin() + long(off + n)));
            off += n;
        }
        if (data.size() % 64 == 0)
            send({});
    }

    int read(kemu::Bytes *out, int capacity, unsigned timeout)
    {
        out->assign(size_t(capacity), 0xEE);
        int n = -1;
        int rc = libusb_bulk_transfer(handle, 0x81, out->data(), capacity, &n, timeout);
        out->resize(rc == 0 ? size_t(n) : 0);
        return rc;
    }
};
