/* What the device is: side, versions, serial, signature, MAC registers. */
#include "nv_kite_private.h"

#include "kite_clock.h"

#include <string.h>

#define CMD_GET_SIDE 0x7A
#define CMD_VERSION_APP 0xE2
#define CMD_SIGNATURE 0xD4
#define CMD_WRITE_MAC_REG 0x1C
#define CMD_READ_MAC_REG 0x1D

#define REG_MAC_VERSION 0x0010
#define REG_BOARD_SERIAL 0x0030

#define SIDE_ATTEMPTS 5
#define SIDE_RETRY_PAUSE_MS 4000

/* Address, count and data bytes with the length byte count + 4 fit an
 * 8-bit length. */
#define MAC_REG_MAX 251

/* Asks for the side up to five times. A failed exchange is followed by a 4 s pause except after
   the last attempt, so the pauses take at most 4 x 4 s = 16 s. An answer that leaves the side
   unknown is followed by the next attempt at once. */
int nv_kite_get_side(nv_kite_t *kite)
{
    int attempt;

    if (!kite || !kite->devh)
        return 1;
    for (attempt = 0; attempt < SIDE_ATTEMPTS; attempt++) {
        int len = 0;
        int r;

        nv_kite_build(kite, CMD_GET_SIDE, NULL, 0);
        r = nv_kite_send_cmd(kite->devh, kite->buf, 10);
        if (r == 0)
            r = nv_kite_await(kite, CMD_GET_SIDE, &len, 10);
        if (r != 0) {
            if (attempt + 1 < SIDE_ATTEMPTS)
                kite_clock_sleep_ms(SIDE_RETRY_PAUSE_MS);
            continue;
        }
        /* An answer of another length leaves the side as it was, and the test below then judges
           that earlier value. */
        if (len == 1)
            kite->side = kite->buf[0];
        if (kite->side != NV_KITE_UNKNOWN)
            return 0;
    }
    return 1;
}

/* Returns the code of the step that failed and records no error text; that is left to the caller. */
int nv_kite_version_app(nv_kite_t *kite)
{
    int len = 0;
    int r;

    if (!kite || !kite->devh)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* The drain uses the command buffer as scratch, so the request can only be built after it. */
    r = nv_kite_clear_cmd(kite->devh, kite->buf);
    if (r)
        return r;
    nv_kite_build(kite, CMD_VERSION_APP, NULL, 0);
    r = nv_kite_send_cmd(kite->devh, kite->buf, 1);
    if (r)
        return r;
    r = nv_kite_await(kite, CMD_VERSION_APP, &len, 10);
    if (r)
        return r;
    /* An answer of another length leaves the stored version as it was and still returns 0. */
    if (len == 3) {
        kite->version.app.major = kite->buf[0];
        kite->version.app.minor = kite->buf[1];
        kite->version.app.debug = kite->buf[2];
    }
    return 0;
}

int nv_kite_version_mac(nv_kite_t *kite)
{
    /* Read into a local array first, so the four fields change together or not at all. */
    uint8_t v[4];
    int r;

    if (!kite)
        return LIBUSB_ERROR_INVALID_PARAM;
    r = nv_kite_read_mac_reg(kite, REG_MAC_VERSION, v, sizeof v, 10);
    if (r == 0) {
        kite->version.mac.major = v[0];
        kite->version.mac.minor = v[1];
        kite->version.mac.debug = v[2];
        kite->version.mac.build = v[3];
    }
    return r;
}

int nv_kite_board_serial(nv_kite_t *kite)
{
    if (!kite)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* The target can be the field itself, since nv_kite_read_mac_reg copies only after the whole
       answer has arrived; a failed read leaves the earlier serial in place. */
    return nv_kite_read_mac_reg(kite, REG_BOARD_SERIAL, kite->serial, sizeof kite->serial, 10);
}

int nv_kite_signature(nv_kite_t *kite)
{
    int len = 0;
    int r, n;

    if (!kite || !kite->devh)
        return LIBUSB_ERROR_INVALID_PARAM;
    r = nv_kite_clear_cmd(kite->devh, kite->buf);
    if (r)
        return r;
    nv_kite_build(kite, CMD_SIGNATURE, NULL, 0);
    r = nv_kite_send_cmd(kite->devh, kite->buf, 10);
    if (r)
        return r;
    r = nv_kite_await(kite, CMD_SIGNATURE, &len, 10);
    if (r)
        return r;
    /* One byte is held back for the terminator, so a longer signature is cut and still ends as a
       string. */
    n = nv_kite_copied(len, (int)sizeof kite->signature - 1);
    memcpy(kite->signature, kite->buf, (size_t)n);
    kite->signature[n] = '\0';
    return 0;
}

/* Address and count, low byte first, as 0x1C and 0x1D take them. */
static void put_reg_head(uint8_t *frame, uint8_t code, uint16_t addr, uint16_t count)
{
    frame[2] = code;
    frame[3] = (uint8_t)(count + 4);
    /* The 4 stands for two address and two count bytes. The largest write, 251 data bytes, gives
       255, the most this byte can hold; a longer one would wrap. */
    frame[4] = (uint8_t)(addr & 0xFF);
    frame[5] = (uint8_t)(addr >> 8);
    frame[6] = (uint8_t)(count & 0xFF);
    frame[7] = (uint8_t)(count >> 8);
}

/* Writes datalen bytes, 0 to 251, to a register and waits for the device to answer. A 0 says only
   that the answer came; its content is not looked at. */
int nv_kite_write_mac_reg(nv_kite_t *kite, uint16_t addr, const uint8_t *data, uint16_t datalen,
                          unsigned int timeout)
{
    /* The largest frame takes 8 + 251 + 1 = 260 bytes. The command buffer stays free for the drain
       and the answer. */
    uint8_t frame[8 + MAC_REG_MAX + 1];
    int len = 0;
    int r;

    if (!kite || !kite->devh || datalen > MAC_REG_MAX || (datalen && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    r = nv_kite_clear_cmd(kite->devh, kite->buf);
    if (r)
        return r;
    /* Long writes do not fit the command buffer and get their own. */
    put_reg_head(frame, CMD_WRITE_MAC_REG, addr, datalen);
    if (datalen)
        memcpy(frame + 8, data, datalen);
    r = nv_kite_send_cmd(kite->devh, frame, timeout);
    if (r)
        return r;
    return nv_kite_await(kite, CMD_WRITE_MAC_REG, &len, timeout);
}

/* Reads exactly datalen bytes, at most 64, and writes to data only on full success. Failures are
   the code of the step that failed, or 2 when the answer has another length. */
int nv_kite_read_mac_reg(nv_kite_t *kite, uint16_t addr, uint8_t *data, uint16_t datalen,
                         unsigned int timeout)
{
    uint8_t frame[8 + sizeof kite->buf + 1];
    int len = 0;
    int r;

    /* The answer lands in the 64-byte command buffer. */
    if (!kite || !kite->devh || datalen > sizeof kite->buf || (datalen && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    r = nv_kite_clear_cmd(kite->devh, kite->buf);
    if (r)
        return r;
    memset(kite->buf, 0, sizeof kite->buf);
    /* The length byte counts datalen data bytes although a read has none to send. The frame has
       room for them and is zeroed, so they are defined zeros and not leftover stack contents. */
    memset(frame, 0, sizeof frame);
    put_reg_head(frame, CMD_READ_MAC_REG, addr, datalen);
    r = nv_kite_send_cmd(kite->devh, frame, timeout);
    if (r)
        return r;
    r = nv_kite_await(kite, CMD_READ_MAC_REG, &len, timeout);
    if (r)
        return r;
    /* Neither a short nor a long answer is handed on in part. The 2 differs from libusb's own
       error codes, which are negative. */
    if (len != datalen)
        return 2;
    memcpy(data, kite->buf, datalen);
    return 0;
}
