// Radio-side operations: first-generation frames, directly on a Radio 1
// connection or through the controller's pass-through.  The radio protocol
// is not built into the manager yet, so every operation reports that it is
// not supported and the loop treats it as a failed read or write.
#include "kitecommsthread.h"

#include <libusb-1.0/libusb.h>

int KiteCommsThread::radioReadVersion1(uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioReadVersion2(uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioReadSide(int *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioParamRead(uint16_t, uint8_t *, int *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioParamWrite(uint16_t, const uint8_t *, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioRegisterWrite(uint16_t, const uint8_t *, int, int) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioReadTxName(uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioWriteTxName(const uint8_t *) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioRestart() { return LIBUSB_ERROR_NOT_SUPPORTED; }
void KiteCommsThread::radioRestartAndReconnect() {}
int KiteCommsThread::radioSendIrKey(uint8_t) { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioUpgradeApplication() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioUpgradeMac() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::radioUpgradeStorage() { return LIBUSB_ERROR_NOT_SUPPORTED; }
int KiteCommsThread::runConsoleCommand(const QString &) { return LIBUSB_ERROR_NOT_SUPPORTED; }
