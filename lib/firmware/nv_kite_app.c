/* Radio application update: Intel HEX lines through the boot loader,
 * with the boot agent for boot loaders that cannot take them directly. */
#include "nv_kite_private.h"

#include "kite_hex.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each code serves both as the request sent and as the answer awaited, except CMD_ERASE_DONE,
   which is only awaited here. */
#define CMD_APP_LINE 0x8E
#define CMD_BL_CONFIG 0x8D
#define CMD_START_UPGRADE 0x8C
#define CMD_BL_FWU_COMPLETED 0x8F
#define CMD_EXEC_BOOTLOADER 0x92
#define CMD_ERASE_DONE 0x93
#define CMD_IS_BOOTLDR 0x94

/* Bytes 10 and 11 carry the extended address, low byte first, from one line to the next. It starts
   as zero. */
uint8_t nv_kite_app_buf[64];

/* Returns 1 for the end-of-file record, 3, 4 or 5 for records that send nothing, and -1 for a line
   it refuses; a data record returns the result of the send. Lines must come in file order, because
   a data record uses the extended address left by earlier calls. */
int nv_kite_send_app_line(nv_kite_t *kite, const char *line)
{
    /* The largest accepted record needs 13 + 64 bytes, more than the
     * 64-byte template: the frame is built here. */
    uint8_t frame[13 + KITE_HEX_MAX_DATA];
    struct kite_hex_record rec;

    if (!kite || !line)
        return -1;
    /* Reading stops at the line's NUL. */
    if (kite_hex_read_record(line, SIZE_MAX, &rec) != KITE_HEX_OK)
        return -1;

    switch (rec.type) {
    case KITE_HEX_DATA:
        frame[2] = CMD_APP_LINE;
        frame[3] = (uint8_t)kite_hex_line_payload(
            &rec, (uint16_t)(nv_kite_app_buf[11] << 8 | nv_kite_app_buf[10]), frame + 4);
        /* The copy covers bytes 10 and 11, so the next data record takes its extended address from
           payload offsets 6 and 7 of this frame. */
        memcpy(nv_kite_app_buf + 2, frame + 2, 10);
        return nv_kite_send_cmd(kite->devh, frame, 10);
    case KITE_HEX_END:
        return 1;
    case KITE_HEX_START_SEGMENT:
        return 3;
    case KITE_HEX_EXTENDED:
        if (rec.count < 2)
            return -1;
        /* An extended value of 0x1234 is stored as 0x34, 0x12, and the data case joins it again as
           0x12 << 8 | 0x34. */
        nv_kite_app_buf[10] = (uint8_t)kite_hex_extended(&rec);
        nv_kite_app_buf[11] = (uint8_t)(kite_hex_extended(&rec) >> 8);
        return 4;
    case KITE_HEX_START_LINEAR:
        return 5;
    default:
        return -1;
    }
}

/* One request without payload and its answer; 1 = not sent, 2 = no answer. */
static int command(nv_kite_t *kite, uint8_t code, int *len)
{
    /* The request is built in kite->buf and callers read the answer from the same buffer, so an
       answer must be used before the next command. */
    nv_kite_build(kite, code, NULL, 0);
    if (nv_kite_send_cmd(kite->devh, kite->buf, 10) != 0)
        return 1;
    if (nv_kite_await(kite, code, len, 10) != 0)
        return 2;
    return 0;
}

/* Sends one line and, for a data record, awaits its acknowledgement.
 * Returns 0 to go on, 1 at the end-of-file record, -1 on failure. */
static int send_line(nv_kite_t *kite, const char *line)
{
    int len = 0;
    int r = nv_kite_send_app_line(kite, line);

    if (r == 0) {
        if (nv_kite_await(kite, CMD_APP_LINE, &len, 10) != 0)
            return nv_kite_fail(kite, 9, "Failed to receive firmware data block ack"), -1;
        return 0;
    }
    if (r == 1)
        return 1;
    /* These records sent nothing to the device, so no acknowledgement is due. */
    if (r == 3 || r == 4 || r == 5)
        return 0;
    return nv_kite_fail(kite, 10, "Failed to send firmware data block"), -1;
}

struct progress {
    firmware_callback_f cb;
    void *cb_data;
    /* Last percentage reported; -1 equals no percentage, so the first one always goes out. */
    int last;
};

static void progress_to(struct progress *p, int percent)
{
    /* Many lines fall on the same percentage, and the callback hears of it once. */
    if (percent != p->last) {
        p->last = percent;
        nv_kite_report(p->cb, p->cb_data, "percent", percent);
    }
}

static int percent_of(int base, int span, long done, long total)
{
    if (total <= 0)
        return base + span;
    if (done > total)
        done = total;
    /* Maps done/total onto base..base+span: base 40, span 40, 500 of 1000 gives 60. The product is
       taken in long long because long may have 32 bits. */
    return base + (int)((long long)span * done / total);
}

static int send_agent(nv_kite_t *kite, const char *agent, struct progress *p)
{
    long total = (long)strlen(agent);
    const char *nl = strchr(agent, '\n');

    /* Sending starts after the first newline, so the agent's first line is never sent, and a text
       without a newline sends nothing. With "A\nB\nC\n", B is sent and progress reaches 20 + 10 *
       4 / 6 = 26, then C is sent and it reaches 30; the NUL after the last newline ends the loop. */
    while (nl && nl[1] != '\0') {
        const char *line = nl + 1;
        int r = send_line(kite, line);
        if (r < 0)
            return 1;
        nl = strchr(line, '\n');
        progress_to(p, percent_of(20, 10, nl ? (long)(nl + 1 - agent) : total, total));
        if (r == 1)
            break;
    }
    return 0;
}

static int send_image(nv_kite_t *kite, const char *image, size_t size, struct progress *p)
{
    size_t pos = 0;

    while (pos < size) {
        const char *nl = memchr(image + pos, '\n', size - pos);
        const char *line = image + pos;
        int r;

        /* A last line without a newline ends at size. The NUL that read_image puts there stops the
           record reader. */
        pos = nl ? (size_t)(nl + 1 - image) : size;
        r = send_line(kite, line);
        if (r < 0)
            return 1;
        progress_to(p, percent_of(40, 40, (long)pos, (long)size));
        /* Text after the end-of-file record is not sent, so progress may stop short of 80. */
        if (r == 1)
            break;
    }
    return 0;
}

/* START_UPGRADE, then the device reports the erase separately. */
static int erase(nv_kite_t *kite, const char *name_send, const char *name_recv)
{
    /* The two texts tell the first erase from the second one after the agent, since both fail with
       the same codes. */
    int len = 0;
    int r = command(kite, CMD_START_UPGRADE, &len);

    if (r == 1)
        return nv_kite_fail(kite, 6, name_send);
    if (r == 2)
        return nv_kite_fail(kite, 7, name_recv);
    if (nv_kite_await(kite, CMD_ERASE_DONE, &len, 10) != 0)
        return nv_kite_fail(kite, 8, "Failed to receive ERASE_DONE command");
    return 0;
}

static int complete(nv_kite_t *kite)
{
    int len = 0;
    int r = command(kite, CMD_BL_FWU_COMPLETED, &len);

    if (r == 1)
        return nv_kite_fail(kite, 11, "Failed to send BL_FWU_COMPLETED command");
    if (r == 2)
        return nv_kite_fail(kite, 12, "Failed to receive BL_FWU_COMPLETED command");
    return 0;
}

static int file_failure(nv_kite_t *kite, firmware_callback_f cb, void *cb_data)
{
    nv_kite_report(cb, cb_data, "ERROR - could not open file", 0);
    return nv_kite_fail(kite, 1, "Failed to open firmware file");
}

static int image_failure(nv_kite_t *kite, firmware_callback_f cb, void *cb_data, const char *text)
{
    nv_kite_report(cb, cb_data, "BAD FW IMAGE", 0);
    return nv_kite_fail(kite, 1, text);
}

/* Reads the whole image (NUL-terminated) and checks it, before anything
 * reaches the device: erasing the application for an image that turns out
 * bad half-way would leave the device with none.  The lines are then sent
 * from this copy, so the file cannot change between check and send. */
static char *read_image(nv_kite_t *kite, const char *file_name, size_t *size, firmware_callback_f cb,
                        void *cb_data)
{
    const size_t max = (size_t)KITE_HEX_MAX_IMAGE;
    struct kite_hex_check check;
    char text[64];
    char *image = NULL;
    size_t n = 0, capacity = 0;
    FILE *f = file_name ? nv_kite_open_regular(file_name) : NULL;

    if (!f)
        return file_failure(kite, cb, cb_data), NULL;
    /* Up to one byte past the limit, which tells a file that is too large;
     * one byte more for the NUL. */
    for (;;) {
        size_t got;
        /* Room is kept for at least one more byte and the NUL. A 65536-byte buffer takes 65535
           bytes, then doubles; the first pass always allocates, so image is not null after the
           loop even for an empty file. */
        if (n + 1 >= capacity) {
            size_t grown = capacity ? 2 * capacity : 64 * 1024;
            char *bigger;
            /* A full buffer at the cap holds max + 1 bytes, which the size check after the loop
               refuses. */
            if (capacity >= max + 2)
                break;
            if (grown > max + 2)
                grown = max + 2;
            /* The result goes to a second pointer because a failed realloc leaves the old block
               allocated, and it must still be freed. */
            bigger = realloc(image, grown);
            if (!bigger) {
                fclose(f);
                free(image);
                return image_failure(kite, cb, cb_data, "Not enough memory for the firmware image"), NULL;
            }
            image = bigger;
            capacity = grown;
        }
        got = fread(image + n, 1, capacity - 1 - n, f);
        n += got;
        /* fread returns 0 both at the end and on an error; ferror below tells them apart. */
        if (got == 0)
            break;
    }
    if (ferror(f)) {
        fclose(f);
        free(image);
        return file_failure(kite, cb, cb_data), NULL;
    }
    fclose(f);
    if (n > max) {
        free(image);
        snprintf(text, sizeof text, "Firmware image larger than %ld MiB", KITE_HEX_MAX_IMAGE >> 20);
        return image_failure(kite, cb, cb_data, text), NULL;
    }
    image[n] = '\0';
    if (kite_hex_check_image(image, n, &check) != 0) {
        free(image);
        if (check.line)
            snprintf(text, sizeof text, "Firmware image corrupted: line %zu: %s", check.line, check.reason);
        else
            snprintf(text, sizeof text, "Firmware image corrupted: %s", check.reason);
        return image_failure(kite, cb, cb_data, text), NULL;
    }
    *size = n;
    /* The caller owns the buffer and must free it; the size leaves out the NUL. */
    return image;
}

/* Enters the boot loader if needed, reads its version, erases, sends the agent to older boot
   loaders, then sends the image and restarts. Failures before the first erase return without
   START_UPGRADE having been sent. Some codes are shared between steps (6 and 7, for example), so
   the text tells which step failed. */
static int update(nv_kite_t *kite, const char *image, size_t size, firmware_callback_f cb, void *cb_data)
{
    struct progress p = {cb, cb_data, -1};
    uint8_t bl[3] = {0, 0, 0};
    int len = 0;
    int r;

    r = command(kite, CMD_IS_BOOTLDR, &len);
    if (r == 1)
        return nv_kite_fail(kite, 2, "Failed to send IS_BOOTLDR command");
    if (r == 2)
        return nv_kite_fail(kite, 3, "Failed to receive IS_BOOTLDR command");
    /* A one-byte answer, or a longer one starting with 0, leads to EXEC_BOOTLOADER. An empty
       answer or a longer one with a nonzero first byte goes on as already in the boot loader. */
    if (len == 1 || (len > 0 && kite->buf[0] == 0)) {
        r = command(kite, CMD_EXEC_BOOTLOADER, &len);
        if (r == 1)
            return nv_kite_fail(kite, 4, "Failed to send EXEC_BOOTLOADER command");
        if (r == 2)
            return nv_kite_fail(kite, 5, "Failed to receive EXEC_BOOTLOADER command");
        nv_kite_report(cb, cb_data, "starting bootloader", 10);
        if (nv_kite_reconnect(kite) != 0)
            return nv_kite_fail(kite, 6, "Failed to reconnect to bootloader");
    }
    /* The side read here selects the agent further down. */
    if (nv_kite_get_side(kite) != 0)
        return nv_kite_fail(kite, 1, "Failed to read info from KITE device");

    r = command(kite, CMD_BL_CONFIG, &len);
    if (r == 1)
        return nv_kite_fail(kite, 6, "Failed to send BL_GET_CONFIG command");
    if (r == 2)
        return nv_kite_fail(kite, 7, "Failed to receive BL_GET_CONFIG command");
    /* A shorter answer leaves the version at 0.0.0, which takes the agent path. */
    if (len > 2)
        memcpy(bl, kite->buf, sizeof bl);

    if (erase(kite, "Failed to send START_UPGRADE command", "Failed to receive START_UPGRADE command"))
        return 1;
    nv_kite_report(cb, cb_data, "APP erased", 20);

    /* Boot loaders up to 2.0.5 need the agent to write the application. */
    if (!(bl[0] > 2 || (bl[0] == 2 && (bl[1] > 0 || bl[2] > 5)))) {
        /* Versions 2.0.5 and 1.9.9 come here; 2.0.6 and 2.1.0 go straight to the image. */
        const char *agent = kite->side == NV_KITE_RX ? NV_KITE_RX_BOOT_AGENT : NV_KITE_TX_BOOT_AGENT;
        if (send_agent(kite, agent, &p))
            return 1;
        if (complete(kite))
            return 1;
        nv_kite_report(cb, cb_data, "restarting; waiting for device to appear", 35);
        if (nv_kite_system_restart(kite) != 0)
            return nv_kite_fail(kite, 17, "Failed to restart KITE device");
        if (nv_kite_get_side(kite) != 0)
            return nv_kite_fail(kite, 1, "Failed to read info from KITE device");
        /* The application is erased a second time, after the agent and the restart, before the
           image is sent. */
        if (erase(kite, "Failed to send UPGRADE_START command", "Failed to receive UPGRADE_START command"))
            return 1;
        nv_kite_report(cb, cb_data, "APP erased", 40);
    }

    p.last = -1;
    if (send_image(kite, image, size, &p))
        return 1;
    if (complete(kite))
        return 1;
    nv_kite_report(cb, cb_data, "restarting; waiting for device to appear", 85);
    if (nv_kite_system_restart(kite) != 0)
        return nv_kite_fail(kite, 17, "Failed to restart KITE device");
    nv_kite_report(cb, cb_data, "complete", 100);
    return 0;
}

int nv_kite_update_app(nv_kite_t *kite, const char *file_name, firmware_callback_f cb,
                       void *cb_data)
{
    size_t size = 0;
    char *image;
    int r;

    if (!kite)
        return 1;
    nv_kite_report(cb, cb_data, "firmware upgrade start", 1);
    image = read_image(kite, file_name, &size, cb, cb_data);
    if (!image)
        return 1;
    r = update(kite, image, size, cb, cb_data);
    /* update() returns from many places without freeing the image, so this one call covers success
       and failure alike. */
    free(image);
    return r;
}
