// The radio protocol is not built into the manager yet: every operation
// reports that it is not supported, and the worker treats that as a failed
// read or write.
#include "radiolink.h"

#include <libusb-1.0/libusb.h>

int RadioLink::readVersion1(uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::readVersion2(uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::readSide(int *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::paramRead(uint16_t, uint8_t *, int *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::paramWrite(uint16_t, const uint8_t *, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::registerWrite(uint16_t, const uint8_t *, int, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::readTxName(uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::writeTxName(const uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::restart() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::sendIrKey(uint8_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }

int RadioLink::upgradeApplication(const QByteArray *, const QByteArray *, ImageWriteProgress &)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int RadioLink::upgradeMac(const QByteArray *, ImageWriteProgress &) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int RadioLink::upgradeStorage(const QByteArray *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
