/* Request frames, raw data and hexadecimal digit pairs. */
#include "nv_kite_private.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Turns seconds into libusb's milliseconds and caps instead of wrapping: above 4294967 s the
   result is UINT32_MAX. Zero stays 0, which libusb takes as no time limit. */
static unsigned int timeout_ms(unsigned int timeout)
{
    return timeout > UINT32_MAX / 1000 ? UINT32_MAX : timeout * 1000;
}

uint8_t nv_kite_read_hex_byte(const char *pos)
{
    char pair[3];
    long value;

    if (!pos)
        return 0;
    if ((unsigned char)pos[0] & 0x80)
        return (uint8_t)pos[0];
    if ((unsigned char)pos[1] & 0x80)
        return (uint8_t)pos[1];
    /* A NUL first character ends the pair, so nothing past it is read. */
    pair[0] = pos[0];
    pair[1] = pos[0] ? pos[1] : '\0';
    pair[2] = '\0';
    errno = 0;
    /* strtol stops at the first character that is no digit, so "1F" gives 0x1F, "4G" gives 4 and
       "G1" gives 0, the same as "00". */
    value = strtol(pair, NULL, 16);
    if (errno == ERANGE)
        return (uint8_t)errno;
    return (uint8_t)value;
}

int nv_kite_send_raw(struct libusb_device_handle *devh, const uint8_t *data, int len,
                     unsigned int timeout)
{
    int sent = 0;
    if (!devh || len < 0 || (len > 0 && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    /* libusb takes a non-const buffer for both directions; OUT never writes it. */
    return libusb_bulk_transfer(devh, NV_KITE_EP_OUT, (unsigned char *)(uintptr_t)data, len, &sent,
                                timeout_ms(timeout));
}

/* Completes the frame in the caller's buffer, which must hold the code in byte 2, the length in
   byte 3 and have room for length + 5 bytes. */
int nv_kite_send_cmd(struct libusb_device_handle *devh, uint8_t *cmd, unsigned int timeout)
{
    int sent = 0;
    int len, i;
    uint8_t sum = 0;

    if (!devh || !cmd)
        return LIBUSB_ERROR_INVALID_PARAM;
    len = cmd[3];
    cmd[0] = 0xAA;
    cmd[1] = 0xBB;
    /* The xor covers the two lead bytes as well, so they must be set first: AA BB 7B 00 gives 6A. */
    for (i = 0; i < len + 4; i++)
        sum ^= cmd[i];
    cmd[len + 4] = sum;
    return libusb_bulk_transfer(devh, NV_KITE_EP_OUT, cmd, len + NV_KITE_FRAME_OVERHEAD, &sent,
                                timeout_ms(timeout));
}

void nv_kite_set_error(nv_kite_t *kite, uint8_t code, const char *text)
{
    kite->error = code;
    snprintf(kite->error_msg, sizeof kite->error_msg, "%s", text);
}

/* Leaves the lead bytes and the xor to nv_kite_send_cmd. The 64-byte buffer limits `len` to 59. */
void nv_kite_build(nv_kite_t *kite, uint8_t code, const uint8_t *payload, uint8_t len)
{
    kite->buf[2] = code;
    kite->buf[3] = len;
    if (len)
        memcpy(kite->buf + 4, payload, len);
}

int nv_kite_await(nv_kite_t *kite, uint8_t code, int *len, unsigned int timeout)
{
    int r;

    /* nv_kite_recv_cmd takes the awaited code from buf[0] and then puts the answer's payload over
       it, so whatever the buffer held is lost. */
    kite->buf[0] = code;
    *len = (int)sizeof kite->buf;
    r = nv_kite_recv_cmd(kite->devh, kite->buf, len, timeout);
    if (r != 0)
        *len = 0; /* nothing arrived: no caller may look at the buffer */
    return r;
}
