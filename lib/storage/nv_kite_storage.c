/* Storage cells of the radio. */
#include "nv_kite_private.h"

#include <string.h>

#define CMD_STORAGE_SET 0x8B
#define CMD_STORAGE_GET 0xD2
#define CMD_STORAGE_RESTORE 0x8A
#define CMD_STORAGE_PRINT 0xCF

/* Cell id and data must fit the 64-byte command buffer with the frame. */
#define STORAGE_SET_MAX (64 - NV_KITE_FRAME_OVERHEAD - 2)

/* The two failure messages of one command. Each command function keeps its own pair, so exchange
   can be shared and still say which half of the exchange went wrong. */
struct storage_texts {
    const char *send;
    const char *recv;
};

/* Records the error and returns 1, so a caller can return the call itself. Only the low byte of r
   is kept: LIBUSB_ERROR_INVALID_PARAM, which is -2, is recorded as 0xFE. */
static int fail(nv_kite_t *kite, int r, const char *text)
{
    nv_kite_set_error(kite, (uint8_t)(r & 0xFF), text);
    return 1;
}

/* The drain uses the command buffer as scratch: it comes before the build. */
static int drain(nv_kite_t *kite)
{
    int r = nv_kite_clear_cmd(kite->devh, kite->buf);
    if (r)
        return fail(kite, r, "Failed to clear KITE device buffer");
    return 0;
}

/* Send the request built in kite->buf and await the same code. */
static int exchange(nv_kite_t *kite, const struct storage_texts *texts, int *len)
{
    /* Taken before anything is sent, because the answer is received into the same buffer and may
       overwrite the request. */
    uint8_t code = kite->buf[2];
    int r;

    r = nv_kite_send_cmd(kite->devh, kite->buf, 10);
    if (r)
        return fail(kite, r, texts->send);
    r = nv_kite_await(kite, code, len, 10);
    if (r)
        return fail(kite, r, texts->recv);
    return 0;
}

int nv_kite_storage_set(nv_kite_t *kite, uint16_t id, const uint8_t *data, uint8_t datalen)
{
    static const struct storage_texts texts = {"Failed to send STORAGE_SET command",
                                               "Failed to receive STORAGE_SET command"};
    int len = 0;

    if (!kite)
        return 1;
    /* Refused before the drain, so a bad call causes no USB traffic. A null data pointer is
       accepted only together with a length of zero. */
    if (datalen > STORAGE_SET_MAX || (datalen && !data))
        return fail(kite, LIBUSB_ERROR_INVALID_PARAM, texts.send);
    if (drain(kite))
        return 1;
    kite->buf[2] = CMD_STORAGE_SET;
    /* The length covers the two id bytes as well as the data: 10 data bytes give 12. */
    kite->buf[3] = (uint8_t)(datalen + 2);
    /* The id goes low byte first: 0x0102 is sent as 02 01. */
    kite->buf[4] = (uint8_t)(id & 0xFF);
    kite->buf[5] = (uint8_t)(id >> 8);
    /* With no data the pointer may be null, which memcpy does not allow even for a length of zero. */
    if (datalen)
        memcpy(kite->buf + 6, data, datalen);
    return exchange(kite, &texts, &len);
}

/* The size behind datalen is an output only and is not read as a capacity. The caller must
   therefore give data room for a whole command buffer, 64 bytes. On failure neither output is
   written. */
int nv_kite_storage_get(nv_kite_t *kite, uint16_t id, uint8_t *data, uint8_t *datalen)
{
    static const struct storage_texts texts = {"Failed to send STORAGE_GET command",
                                               "Failed to receive STORAGE_GET command"};
    int len = 0;
    int n;

    if (!kite)
        return 1;
    if (!data || !datalen)
        return fail(kite, LIBUSB_ERROR_INVALID_PARAM, texts.recv);
    if (drain(kite))
        return 1;
    kite->buf[2] = CMD_STORAGE_GET;
    kite->buf[3] = 2;
    kite->buf[4] = (uint8_t)(id & 0xFF);
    kite->buf[5] = (uint8_t)(id >> 8);
    if (exchange(kite, &texts, &len))
        return 1;
    /* Only what the command buffer held was copied, and only that much is
     * handed on and reported. */
    n = nv_kite_copied(len, (int)sizeof kite->buf);
    memcpy(data, kite->buf, (size_t)n);
    *datalen = (uint8_t)n;
    return 0;
}

int nv_kite_storage_restore(nv_kite_t *kite)
{
    static const struct storage_texts texts = {"Failed to send STORAGE_RESTORE command",
                                               "Failed to receive STORAGE_RESTORE command"};
    int len = 0;

    if (!kite)
        return 1;
    if (drain(kite))
        return 1;
    kite->buf[2] = CMD_STORAGE_RESTORE;
    /* A length of zero: the request is the bare command code without a payload. */
    kite->buf[3] = 0;
    return exchange(kite, &texts, &len);
}

int nv_kite_storage_dump(nv_kite_t *kite, storage_callback_f callback)
{
    static const struct storage_texts texts = {"Failed to send STORAGE_PRINT command",
                                               "Failed to receive STORAGE_PRINT command"};
    int len = 0;

    (void)callback;
    if (!kite)
        return 1;
    if (drain(kite))
        return 1;
    kite->buf[2] = CMD_STORAGE_PRINT;
    /* One payload byte follows, and it is zero. It has to be set after the drain, which may leave
       other bytes in the buffer. */
    kite->buf[3] = 1;
    kite->buf[4] = 0x00;
    return exchange(kite, &texts, &len);
}
