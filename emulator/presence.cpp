// Identities that are only seen on the bus: the controller's DFU bootloader
// and the USB video function.
#include "kemu.h"

namespace kemu {

namespace {

class PresenceDevice : public Device {
public:
    using Device::Device;
    void onOut(const Bytes &) override {}
};

libusb_device_descriptor descriptor(uint16_t vid, uint16_t pid, uint16_t release, uint8_t cls)
{
    libusb_device_descriptor d{};
    d.bcdUSB = 0x0200;
    d.bDeviceClass = cls;
    d.bMaxPacketSize0 = 64;
    d.idVendor = vid;
    d.idProduct = pid;
    d.bcdDevice = release;
    d.bNumConfigurations = 1;
    return d;
}

}  // namespace

std::shared_ptr<Device> makeDfuBootloader()
{
    return std::make_shared<PresenceDevice>(descriptor(0x03EB, 0x2FDE, 0x0004, 0x00), std::vector<int>{0});
}

std::shared_ptr<Device> makeVideoFunction()
{
    return std::make_shared<PresenceDevice>(descriptor(0x04B4, 0x00F9, 0x0000, 0xEF), std::vector<int>{0, 1});
}

}  // namespace kemu
