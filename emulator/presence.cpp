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

std::shared_ptr<Device> makeDfuBootloader()
{
    return std::make_shared<PresenceDevice>(makeDescriptor(0x03EB, 0x2FDE, 0x0004, 0x00), std::vector<int>{0});
}

std::shared_ptr<Device> makeVideoFunction()
{
    return std::make_shared<PresenceDevice>(makeDescriptor(0x04B4, 0x00F9, 0x0000, 0xEF), std::vector<int>{0, 1});
}

}  // namespace kemu
