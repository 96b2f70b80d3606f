// Radio firmware containers (.alf) from files and packages, written by
// libnv_kite to an emulated first-generation radio (virtual time, the real
// radio model): the container's sections and descriptors are outside input.
// A container the library accepts must reach the radio as it stands.
#include "kite_device.h"
#include "nv_kite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The library opens regular files only: a memory file is one.
    static const int fd = memfd_create("container.alf", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return 0;
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    kemu::reset();
    auto device = kemu::makeKiteDevice(1);
    {
        kemu::Lock lock;
        device->radio.daemonChunks = {200, 0, 64};
        device->radio.imageChunks = {500, 1000};
        device->radio.restartBackMs = 100;
    }
    kemu::plug(device);
    nv_kite_t kite;
    std::memset(&kite, 0, sizeof kite);
    if (nv_kite_connect(&kite) != 0 || nv_kite_get_info(&kite) != 0)
        __builtin_trap();
    const int failed = nv_kite_update_mac(&kite, path.c_str(), nullptr, nullptr);
    if (kite.devh)
        nv_kite_disconnect(&kite);
    if (!failed) {
        // TX section: 6-byte tag, 27-byte descriptor with the image length
        // at 19, then the image.
        kemu::Lock lock;
        const kemu::Bytes &got = device->radio.macImage;
        if (size < 33)
            __builtin_trap();
        const size_t length = size_t(data[25]) | size_t(data[26]) << 8 | size_t(data[27]) << 16 |
                              size_t(data[28]) << 24;
        if (length > size - 33 || got.size() != length || !std::equal(got.begin(), got.end(), data + 33))
            __builtin_trap();
    }
    for (const std::string &m : kemu::misuses()) {
        std::fprintf(stderr, "libusb misuse: %s\n", m.c_str());
        __builtin_trap();
    }
    return 0;
}
