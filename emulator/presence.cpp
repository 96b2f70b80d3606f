// Identities that are only seen on the bus: the controller's DFU bootloader
// and the USB video function.
#include "kemu.h"

#include <algorithm>
#include <string>

namespace kemu {

namespace {

// Accepts host writes and discards them, so nothing the host sends draws an answer.
class PresenceDevice : public Device {
public:
    using Device::Device;
    void onOut(const Bytes &) override {}
};

}  // namespace

libusb_device_descriptor makeDescriptor(uint16_t vendor, uint16_t product, uint16_t release, uint8_t deviceClass)
{
    libusb_device_descriptor d{};
    d.bLength = LIBUSB_DT_DEVICE_SIZE;
    d.bDescriptorType = LIBUSB_DT_DEVICE;
    d.bcdUSB = 0x0200;
    d.bDeviceClass = deviceClass;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vendor;
    d.idProduct = product;
    d.bcdDevice = release;
    d.bNumConfigurations = 1;
    return d;
}

// Finds the first marker and reads `parts` dot-separated decimal numbers behind it: with 3 parts,
// "1.12.0" gives {1, 12, 0}. Text after the last number is ignored. `*version` is written only on
// success, so a caller's old value survives a false return.
bool imageVersion(const Bytes &image, size_t parts, Bytes *version)
{
    const std::string marker(VersionMarker);
    auto at = std::search(image.begin(), image.end(), marker.begin(), marker.end());
    if (at == image.end())
        return false;
    at += long(marker.size());
    Bytes numbers;
    while (numbers.size() < parts) {
        if (at == image.end() || *at < '0' || *at > '9')
            return false;
        unsigned value = 0;
        // The cap ends the loop once value reaches 1000, so a long digit run cannot overflow:
        // "12345" stops at 1234 and is then refused as above 255.
        while (at != image.end() && *at >= '0' && *at <= '9' && value < 1000)
            value = value * 10 + unsigned(*at++ - '0');
        if (value > 255)
            return false;
        numbers.push_back(uint8_t(value));
        // A dot is required only between numbers, not after the last one.
        if (numbers.size() < parts) {
            if (at == image.end() || *at != '.')
                return false;
            ++at;
        }
    }
    *version = numbers;
    return true;
}

std::shared_ptr<Device> makeDfuBootloader()
{
    return std::make_shared<PresenceDevice>(makeDescriptor(0x03EB, 0x2FDE, 0x0004, 0x00), std::vector<int>{0});
}

std::shared_ptr<Device> makeVideoFunction()
{
    // Class 0xEF is USB's miscellaneous class, used by multi-interface functions.
    return std::make_shared<PresenceDevice>(makeDescriptor(0x04B4, 0x00F9, 0x0000, 0xEF), std::vector<int>{0, 1});
}

}  // namespace kemu
