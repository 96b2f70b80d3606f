/* Answer reassembly and draining of the IN pipe. */
#include "nv_kite_private.h"

#include "kite_clock.h"

#include <string.h>

/* Two blocks' worth of data bytes. */
#define WINDOW 122
/* Once the timeout has passed, a partly received frame may take this long
 * to complete; every read is bounded by it. */
#define GRACE_MS 1000
/* Draining gives up on a device that never falls silent. */
#define DRAIN_MAX_BLOCKS 256

static const uint8_t header_prefix[2] = {0x00, 0x24};

int nv_kite_recv_cmd(struct libusb_device_handle *devh, uint8_t *buf, int *len,
                     unsigned int timeout)
{
    uint8_t block[NV_KITE_BLOCK];
    uint8_t window[WINDOW];
    int wlen = 0;
    int pending = 0; /* window[0] may start a header: the next block is appended */
    int partial = 0; /* a header is there: the frame is partly received */
    int capacity;
    uint8_t code;
    int64_t start, limit;

    if (!devh || !buf || !len)
        return LIBUSB_ERROR_INVALID_PARAM;
    code = buf[0];
    capacity = *len < 0 ? 0 : *len;
    start = kite_clock_now_ms();
    limit = (int64_t)timeout * 1000;

    for (;;) {
        int64_t elapsed = kite_clock_now_ms() - start;
        int64_t wait = limit + (partial ? GRACE_MS : 0) - elapsed;
        int n = 0, r, k, data;

        if (wait <= 0)
            return -1;
        r = libusb_bulk_transfer(devh, NV_KITE_EP_IN, block, sizeof block, &n,
                                 (unsigned int)wait);
        if (r == LIBUSB_ERROR_TIMEOUT)
            return -1;
        if (r < 0)
            return r;
        /* The first two bytes and the last byte of a block are not data. */
        if (n < 3 || n > NV_KITE_BLOCK)
            continue;
        data = n - 3;
        if (!pending)
            wlen = 0;
        if (data > WINDOW - wlen)
            data = WINDOW - wlen; /* only bytes past the pending frame are lost */
        memcpy(window + wlen, block + 2, (size_t)data);
        wlen += data;
        pending = 0;
        partial = 0;

        for (k = 0; k < wlen; k++) {
            int left = wlen - k;
            int payload;

            if (window[k] != header_prefix[0])
                continue;
            if (left == 1 || (left < 8 && window[k + 1] == header_prefix[1])) {
                /* A header cut by the block boundary, perhaps after its very
                 * first byte: keep it at the front.  A lone 00 may be no
                 * header at all, so it earns no time past the timeout. */
                memmove(window, window + k, (size_t)left);
                wlen = left;
                pending = 1;
                partial = left >= 2;
                break;
            }
            if (left < 8 || window[k + 1] != header_prefix[1] || window[k + 2] != 0x01 ||
                window[k + 5] != code)
                continue;
            payload = window[k + 7];
            if (8 + payload > WINDOW)
                continue; /* can never be completed inside the window */
            if (left - 8 >= payload) {
                memcpy(buf, window + k + 8, (size_t)nv_kite_copied(payload, capacity));
                *len = payload;
                return 0;
            }
            memmove(window, window + k, (size_t)left);
            wlen = left;
            pending = 1;
            partial = 1;
            break;
        }
    }
}

int nv_kite_clear_cmd(struct libusb_device_handle *devh, uint8_t *buf)
{
    int i;

    if (!devh || !buf)
        return LIBUSB_ERROR_INVALID_PARAM;
    for (i = 0; i < DRAIN_MAX_BLOCKS; i++) {
        int n = 0;
        int r = libusb_bulk_transfer(devh, NV_KITE_EP_IN, buf, NV_KITE_BLOCK, &n, 1000);
        if (r == LIBUSB_ERROR_TIMEOUT)
            return 0;
        if (r < 0)
            return r;
        if (n == 0)
            return 0;
    }
    return 0;
}
