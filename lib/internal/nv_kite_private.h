/* Internals shared by the library's sources; nothing here is exported. */
#ifndef NV_KITE_PRIVATE_H
#define NV_KITE_PRIVATE_H

#include "nv_kite.h"

#include <libusb-1.0/libusb.h>

#include <stdio.h>

#define NV_KITE_VID 0x22CA
#define NV_KITE_PID 0x1111
#define NV_KITE_IFACE 0
#define NV_KITE_EP_OUT 0x02
#define NV_KITE_EP_IN 0x81

/* Request frame: AA BB code length payload xor. */
#define NV_KITE_FRAME_OVERHEAD 5
#define NV_KITE_BLOCK 64

/* Stores a failure: the code and the text, cut to fit error_msg. */
void nv_kite_set_error(nv_kite_t *kite, uint8_t code, const char *text);

/* Stores a failure and gives the firmware functions' failure result, 1. */
static inline int nv_kite_fail(nv_kite_t *kite, uint8_t code, const char *text)
{
    nv_kite_set_error(kite, code, text);
    return 1;
}

/* Tells the caller's progress callback, when there is one. */
static inline void nv_kite_report(firmware_callback_f cb, void *cb_data, const char *text, int percent)
{
    if (cb)
        cb(text, percent, cb_data);
}

/* Builds a request in kite->buf (payload may be null when len is 0). */
void nv_kite_build(nv_kite_t *kite, uint8_t code, const uint8_t *payload, uint8_t len);

/* Awaits `code` in kite->buf; *len receives the answer length (the bytes
 * copied are at most min(*len, sizeof buf)). */
int nv_kite_await(nv_kite_t *kite, uint8_t code, int *len, unsigned int timeout);

/* Opens a regular file for binary reading; anything else is unopenable
 * (a FIFO would block the caller until some writer appears). */
FILE *nv_kite_open_regular(const char *name);

/* Bytes of an answer that were actually copied to its buffer. */
static inline int nv_kite_copied(int len, int capacity)
{
    return len < capacity ? len : capacity;
}

#endif
