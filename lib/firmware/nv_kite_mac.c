/* Radio MAC update from an .alf container: the device asks for every chunk
 * of the daemon and then of the side's image, and gets it unframed. */
#define _POSIX_C_SOURCE 200809L
/* Makes off_t 64 bits wide, since file offsets here add two 32-bit section lengths; it has to
   stand before the first system header to take effect. */
#define _FILE_OFFSET_BITS 64
#include "nv_kite_private.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CMD_UPDATE_MAC_START 0x7B
#define CMD_DATA_BYTE 0xE3
#define CMD_BOOT_LOADER_READY 0xF4
#define CMD_BOOT_LOADER_STARTED 0xF5

#define SECTION_HEADER 33
/* The descriptor is the tail of the section header: 6 + 27 = 33, so the section's image starts
   right after it. */
#define DESCRIPTOR_OFFSET 6
#define DESCRIPTOR 27
#define DESCRIPTOR_LENGTH_AT 19

/* The 27-byte descriptor of the section at `offset`; 0 when the file ends
 * before it. */
static int read_descriptor(FILE *f, long long offset, uint8_t *desc, uint32_t *length)
{
    /* The length is little-endian: bytes 00 10 01 00 give 0x11000, or 69632. The pointer is set up
       early but read only once fread has filled desc. */
    const uint8_t *l = desc + DESCRIPTOR_LENGTH_AT;

    /* Seeking past the end of a file succeeds, so it is the short fread that reveals a truncated
       file. */
    if (fseeko(f, (off_t)(offset + DESCRIPTOR_OFFSET), SEEK_SET) != 0 ||
        fread(desc, 1, DESCRIPTOR, f) != DESCRIPTOR)
        return 0;
    *length = (uint32_t)l[0] | (uint32_t)l[1] << 8 | (uint32_t)l[2] << 16 | (uint32_t)l[3] << 24;
    return 1;
}

/* A byte range of the file and the slice of the progress scale it covers: percentages run from
   base to base + span. */
struct part {
    long long offset;
    long long length;
    const char *text;
    int base, span;
};

/* Answers DATA_BYTE requests with the part's bytes until it is sent.  A
 * request past the part's end gets only what is left of it. */
static int send_part(nv_kite_t *kite, FILE *f, const struct part *part, firmware_callback_f cb,
                     void *cb_data)
{
    /* Counts the bytes already sent and so also mirrors the file position, which is why one seek
       before the loop is enough. */
    long long sent = 0;
    int last = -1;
    uint8_t *chunk = NULL;

    if (fseeko(f, (off_t)part->offset, SEEK_SET) != 0)
        return nv_kite_fail(kite, 6, "Failed to send firmware data block");
    while (sent < part->length) {
        int len = 0;
        size_t wanted, got;
        int percent;

        if (nv_kite_await(kite, CMD_DATA_BYTE, &len, 10) != 0) {
            free(chunk);
            return nv_kite_fail(kite, 3, "Failed to receive DATA_BYTE command");
        }
        /* The await left the request's payload in kite->buf. Its first two bytes are the wanted
           count, low byte first: 00 02 asks for 512. A shorter payload counts as 0. */
        wanted = len >= 2 ? (size_t)kite->buf[0] | (size_t)kite->buf[1] << 8 : 0;
        if ((long long)wanted > part->length - sent)
            wanted = (size_t)(part->length - sent);
        if (wanted == 0)
            continue;
        /* A 16-bit count is at most 65535, so one 64 KiB buffer, allocated at the first non-empty
           request, fits them all. */
        if (!chunk && !(chunk = malloc(0x10000)))
            return nv_kite_fail(kite, 6, "Failed to send firmware data block");
        /* A short read is sent as it is and only its bytes are counted; reading nothing before the
           part is complete is a failure. */
        got = fread(chunk, 1, wanted, f);
        if (got == 0 || nv_kite_send_raw(kite->devh, chunk, (int)got, 10) != 0) {
            free(chunk);
            return nv_kite_fail(kite, 6, "Failed to send firmware data block");
        }
        sent += (long long)got;
        /* With base 20 and span 60, half of the part sent gives 20 + 30 = 50. The length cannot be
           0 here, because the loop would not have been entered. */
        percent = part->base + (int)(part->span * sent / part->length);
        /* Small chunks often leave the percentage unchanged, so the callback hears only of
           changes; the initial -1 lets the first value through. */
        if (percent != last) {
            last = percent;
            nv_kite_report(cb, cb_data, part->text, percent);
        }
    }
    free(chunk);
    return 0;
}

static int update(nv_kite_t *kite, FILE *f, firmware_callback_f cb, void *cb_data)
{
    uint8_t tx[DESCRIPTOR], rx[DESCRIPTOR], header[SECTION_HEADER];
    uint8_t start[2 + DESCRIPTOR];
    uint32_t a = 0, b = 0;
    long long size, daemon_at;
    struct part part;
    int len = 0;

    if (fseeko(f, 0, SEEK_END) != 0 || (size = (long long)ftello(f)) < 0) {
        nv_kite_report(cb, cb_data, "ERROR - could not open file", 0);
        return nv_kite_fail(kite, 1, "Failed to open firmware file");
    }
    /* Both images and the daemon header must lie inside the file. */
    if (!read_descriptor(f, 0, tx, &a) || !read_descriptor(f, SECTION_HEADER + (long long)a, rx, &b) ||
        size < (long long)a + b + 2 * SECTION_HEADER + SECTION_HEADER) {
        nv_kite_report(cb, cb_data, "BAD FW IMAGE", 0);
        return nv_kite_fail(kite, 1, "Firmware image corrupted");
    }
    /* The file holds header, TX image, header, RX image, daemon header, daemon. With a = 1000 and
       b = 2000 the RX image starts at 1066, the daemon header at 3066 and the daemon at 3099. */
    daemon_at = 2 * SECTION_HEADER + (long long)a + b;

    start[0] = 0x01;
    start[1] = 0x00;
    memcpy(start + 2, kite->side == NV_KITE_RX ? rx : tx, DESCRIPTOR);
    /* The request is built in kite->buf, which the next await overwrites, so it must be sent
       before anything is awaited. */
    nv_kite_build(kite, CMD_UPDATE_MAC_START, start, sizeof start);
    if (nv_kite_send_cmd(kite->devh, kite->buf, 10) != 0)
        return nv_kite_fail(kite, 2, "Failed to send UPDATE_MAC_START command");
    if (nv_kite_await(kite, CMD_BOOT_LOADER_STARTED, &len, 20) != 0)
        return nv_kite_fail(kite, 3, "Failed to receive BOOT_LOADER_STARTED command");
    nv_kite_report(cb, cb_data, "starting daemon", 5);

    /* This first request is answered with the daemon's 33-byte header whatever count it carries;
       send_part handles the requests after it. */
    if (nv_kite_await(kite, CMD_DATA_BYTE, &len, 20) != 0)
        return nv_kite_fail(kite, 4, "Failed to receive DATA_BYTE command");
    if (fseeko(f, (off_t)daemon_at, SEEK_SET) != 0 ||
        fread(header, 1, sizeof header, f) != sizeof header ||
        nv_kite_send_raw(kite->devh, header, sizeof header, 10) != 0)
        return nv_kite_fail(kite, 6, "Failed to send firmware data block");

    part.offset = daemon_at + SECTION_HEADER;
    /* The daemon has no length check of its own: it is taken to run to the end of the file. */
    part.length = size - part.offset;
    part.text = "daemon percent";
    part.base = 10;
    part.span = 10;
    if (send_part(kite, f, &part, cb, cb_data))
        return 1;

    /* The device must report ready after the daemon before the image's offset and length replace
       the daemon's in `part`. */
    if (nv_kite_await(kite, CMD_BOOT_LOADER_READY, &len, 20) != 0)
        return nv_kite_fail(kite, 3, "Failed to receive BOOT_LOADER_READY command");

    if (kite->side == NV_KITE_RX) {
        part.offset = 2 * SECTION_HEADER + (long long)a;
        part.length = b;
    } else if (kite->side == NV_KITE_TX) {
        part.offset = SECTION_HEADER;
        part.length = a;
    } else {
        return nv_kite_fail(kite, 4, "Firmware image corrupted");
    }
    part.text = "firmware percent";
    part.base = 20;
    part.span = 60;
    return send_part(kite, f, &part, cb, cb_data);
}

/* Returns 0 or 1. Apart from a null handle, the failures handled here leave their code and text in
   the handle. Progress goes 1, 5, 10 to 20 for the daemon, 20 to 80 for the image, then 85 and
   100. */
int nv_kite_update_mac(nv_kite_t *kite, const char *file_name, firmware_callback_f cb,
                       void *cb_data)
{
    FILE *f;
    int r;

    if (!kite)
        return 1;
    nv_kite_report(cb, cb_data, "firmware upgrade start", 1);
    f = file_name ? nv_kite_open_regular(file_name) : NULL;
    if (!f) {
        nv_kite_report(cb, cb_data, "ERROR - could not open file", 0);
        return nv_kite_fail(kite, 1, "Failed to open firmware file");
    }
    /* The file is closed on success and failure alike, and the device is restarted only after both
       parts went out. */
    r = update(kite, f, cb, cb_data);
    fclose(f);
    if (r)
        return 1;
    nv_kite_report(cb, cb_data, "restarting; waiting for device to appear", 85);
    if (nv_kite_system_restart(kite) != 0)
        return nv_kite_fail(kite, 17, "Failed to restart KITE device");
    nv_kite_report(cb, cb_data, "complete", 100);
    return 0;
}
