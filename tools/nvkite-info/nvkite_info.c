/* nvkite-info: identity, storage cells and firmware updates of a Kite
 * device, on the public interface of libnv_kite only. */
#include "nvkite_info.h"

#include "nv_kite.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#define BAR_WIDTH 40

static const char usage[] =
    "usage: nvkite-info [COMMAND]\n"
    "  (none)              side, versions, serial and signature\n"
    "  get CELL            read a storage cell (id in hex, 0 to ffff)\n"
    "  set CELL BYTES      write a storage cell (bytes in hex, e.g. 0a0b0c; at most 57)\n"
    "  update-app FILE     write the radio application (Intel HEX)\n"
    "  update-mac FILE     write the radio MAC firmware (.alf)\n"
    "  --version           print the version\n";

static const char *side_name(uint8_t side)
{
    switch (side) {
    case NV_KITE_TX:
        return "TX";
    case NV_KITE_RX:
        return "RX";
    default:
        return "unknown";
    }
}

static void print_text(FILE *out, const char *label, const uint8_t *text, size_t size)
{
    size_t i;

    fprintf(out, "%s: ", label);
    /* Stops at the first zero byte or at the field's end, so the text need not be terminated.
       Bytes that do not print come out as dots, which keeps control codes from the device off the
       terminal. */
    for (i = 0; i < size && text[i]; i++)
        fputc(isprint(text[i]) ? text[i] : '.', out);
    fputc('\n', out);
}

/* An empty or erased serial register: the device was never given one. */
static int serial_stored(const nv_kite_t *kite)
{
    return kite->serial[0] != 0x00 && kite->serial[0] != 0xFF;
}

/* `read` is the result of nv_kite_board_serial(). It is tested before the serial itself, because
   the field means something only after a read that gave 0. */
static void print_serial(const nv_kite_t *kite, int read, FILE *out)
{
    if (read == -1)
        fputs("serial: not read (no answer from the device)\n", out);
    else if (read == 2)
        fputs("serial: not read (the device answered with another length)\n", out);
    else if (read != 0)
        fprintf(out, "serial: not read (USB error %d)\n", read);
    else if (!serial_stored(kite))
        fputs("serial: none (the device has no board serial stored)\n", out);
    else
        print_text(out, "serial", kite->serial, sizeof kite->serial);
}

static void print_info(const nv_kite_t *kite, int serial_read, FILE *out)
{
    fprintf(out, "side: %s\n", side_name(kite->side));
    fprintf(out, "application: %u.%u.%u\n", kite->version.app.major, kite->version.app.minor,
            kite->version.app.debug);
    fprintf(out, "mac: %u.%u.%u.%u\n", kite->version.mac.major, kite->version.mac.minor,
            kite->version.mac.debug, kite->version.mac.build);
    print_serial(kite, serial_read, out);
    print_text(out, "signature", (const uint8_t *)kite->signature, sizeof kite->signature);
}

/* Hex digits only (no sign, no spaces), 0 to ffff. */
static int parse_cell(const char *text, uint16_t *id)
{
    unsigned long v;
    size_t i;

    /* strtoul() gives 0 for an empty string, which would pass as cell 0. */
    if (!*text)
        return 0;
    /* strtoul() would also take spaces, a sign or a 0x prefix; here "0x10" is refused for its x. */
    for (i = 0; text[i]; i++)
        if (!isxdigit((unsigned char)text[i]))
            return 0;
    /* strtoul() sets errno on overflow but does not clear it, so an older error would be taken for
       its own. */
    errno = 0;
    v = strtoul(text, NULL, 16);
    if (errno || v > 0xFFFF)
        return 0;
    *id = (uint16_t)v;
    return 1;
}

/* Pairs of hex digits. */
static int hex_pairs(const char *text)
{
    size_t n = strlen(text), i;

    /* An odd length would leave half a byte. An empty string passes, so a set command with ""
       writes zero bytes. */
    if (n % 2)
        return 0;
    for (i = 0; i < n; i++)
        if (!isxdigit((unsigned char)text[i]))
            return 0;
    return 1;
}

/* State that progress() keeps between calls, handed through the library as cb_data. */
struct bar {
    FILE *out;
    /* Nonzero while the cursor stands at the end of an unfinished line. */
    int drawn;
};

/* The library names its running percentages "percent", "daemon percent"
 * and "firmware percent"; next to the number they read as what is written. */
static const char *stage_text(const char *text)
{
    if (strcmp(text, "percent") == 0)
        return "writing";
    if (strcmp(text, "daemon percent") == 0)
        return "writing daemon";
    if (strcmp(text, "firmware percent") == 0)
        return "writing firmware";
    return text;
}

/* One line per stage, redrawn in place while the percentage moves. */
static void progress(const char *text, int percent, void *cb_data)
{
    struct bar *bar = cb_data;
    /* Percentages outside 0 to 100 are held to the bar's ends. The division rounds down: 50 fills
       20 places and 99 fills 39, so only 100 or more fills the bar. */
    int fill = percent < 0 ? 0 : percent > 100 ? BAR_WIDTH : percent * BAR_WIDTH / 100;
    int i;

    fputc('\r', bar->out);
    fputc('[', bar->out);
    for (i = 0; i < BAR_WIDTH; i++)
        fputc(i < fill ? '#' : ' ', bar->out);
    /* The text is padded to 42 columns so that a shorter one wipes what is left of a longer one. */
    fprintf(bar->out, "] %3d%% %-42s", percent, stage_text(text));
    /* 0 and 100 finish the line, so the next call starts on a fresh one; values between leave it
       open for the next carriage return. */
    if (percent == 100 || percent == 0)
        fputc('\n', bar->out);
    /* Without a newline the output could sit in the buffer and the bar would not move. */
    fflush(bar->out);
    bar->drawn = percent != 100 && percent != 0;
}

enum command { INFO, GET, SET, UPDATE_APP, UPDATE_MAC, BAD };

/* A cell write's request must fit the 64-byte command buffer. */
#define MAX_CELL_BYTES 57

/* The parsed command line. `id` is used by GET and SET; `data` and `len` hold the bytes to write
   for SET and take the answer for GET. `file` is set for the two updates and points into argv. */
struct request {
    enum command command;
    uint16_t id;
    uint8_t data[64];
    uint8_t len;
    const char *file;
    char why[160]; /* what was wrong, for BAD */
};

static void refuse(struct request *r, const char *format, ...) __attribute__((format(printf, 2, 3)));

static void refuse(struct request *r, const char *format, ...)
{
    va_list args;

    r->command = BAD;
    va_start(args, format);
    /* Long arguments are cut to fit: at most 159 characters and the terminator. */
    vsnprintf(r->why, sizeof r->why, format, args);
    va_end(args);
}

/* The command takes `want` arguments after its name. */
static int arity(struct request *r, int argc, char **argv, int want, const char *missing, const char *takes)
{
    /* argc also counts the program and command names: `get` with want = 1 needs argc 3, and
       argv[3] would be the first argument too many. */
    if (argc < 2 + want) {
        refuse(r, "%s needs %s", argv[1], missing);
        return 0;
    }
    if (argc > 2 + want) {
        refuse(r, "%s takes %s; unexpected '%s'", argv[1], takes, argv[2 + want]);
        return 0;
    }
    return 1;
}

/* Checks the whole command line without touching the device. Any mistake comes back as BAD with
   the reason in `why`. */
static struct request parse(int argc, char **argv)
{
    struct request r;
    const char *cmd = argc > 1 ? argv[1] : NULL;
    size_t i, n;

    memset(&r, 0, sizeof r);
    if (!cmd) {
        r.command = INFO;
    } else if (strcmp(cmd, "get") == 0) {
        if (!arity(&r, argc, argv, 1, "a CELL (a hex id of 0 to ffff)", "one CELL"))
            return r;
        if (!parse_cell(argv[2], &r.id))
            refuse(&r, "CELL '%s' is not a hex id of 0 to ffff", argv[2]);
        else
            r.command = GET;
    } else if (strcmp(cmd, "set") == 0) {
        if (!arity(&r, argc, argv, 2, "a CELL and BYTES (hex, e.g. 0a0b0c)", "one CELL and BYTES"))
            return r;
        /* Rounds down for an odd length, but hex_pairs() refuses that before n is used. */
        n = strlen(argv[3]) / 2;
        if (!parse_cell(argv[2], &r.id)) {
            refuse(&r, "CELL '%s' is not a hex id of 0 to ffff", argv[2]);
        } else if (!hex_pairs(argv[3])) {
            refuse(&r, "BYTES '%s' is not pairs of hex digits", argv[3]);
        } else if (n > MAX_CELL_BYTES) {
            refuse(&r, "BYTES: at most %d bytes fit a cell write, not %zu", MAX_CELL_BYTES, n);
        } else {
            /* Each byte takes two characters: 0a0b0c is read at offsets 0, 2 and 4. The length
               check above keeps n within r.data. */
            for (i = 0; i < n; i++)
                r.data[i] = nv_kite_read_hex_byte(argv[3] + 2 * i);
            r.len = (uint8_t)n;
            r.command = SET;
        }
    } else if (strcmp(cmd, "update-app") == 0 || strcmp(cmd, "update-mac") == 0) {
        if (!arity(&r, argc, argv, 1, "a FILE", "one FILE"))
            return r;
        r.command = strcmp(cmd, "update-app") == 0 ? UPDATE_APP : UPDATE_MAC;
        r.file = argv[2];
    } else {
        refuse(&r, "unknown command '%s'", cmd);
    }
    return r;
}

/* Returns 0 on success, 1 when a library call failed and the caller should print the device's
   error, and 2 for a request that is no command. */
static int run(nv_kite_t *kite, struct request *r, FILE *out)
{
    struct bar bar = {out, 0};
    int i, failed;

    switch (r->command) {
    case INFO:
        /* A serial that cannot be read is shown as such in the output and does not make the
           command fail. */
        print_info(kite, nv_kite_board_serial(kite), out);
        return 0;
    case GET:
        if (nv_kite_storage_get(kite, r->id, r->data, &r->len))
            return 1;
        fprintf(out, "cell %04x:", r->id);
        if (r->len == 0)
            fputs(" empty (the device answered with no bytes)", out);
        for (i = 0; i < r->len; i++)
            fprintf(out, " %02x", r->data[i]);
        fputc('\n', out);
        return 0;
    case SET:
        if (nv_kite_storage_set(kite, r->id, r->data, r->len))
            return 1;
        fprintf(out, "cell %04x: %u bytes written\n", r->id, r->len);
        return 0;
    case UPDATE_APP:
    case UPDATE_MAC:
        failed = r->command == UPDATE_APP ? nv_kite_update_app(kite, r->file, progress, &bar)
                                          : nv_kite_update_mac(kite, r->file, progress, &bar);
        /* An update that stops partway, say at 40 %, leaves the bar's line open; ending it puts an
           error message on its own line. */
        if (bar.drawn)
            fputc('\n', out);
        return failed ? 1 : 0;
    default:
        return 2;
    }
}

/* Errors go to `err`, which may share a terminal or file with a buffered
 * `out`: what `out` holds (the progress line's end) goes first. */
static void fail(const nv_kite_t *kite, FILE *out, FILE *err)
{
    fflush(out);
    fprintf(err, "nvkite-info: %s (code %u)\n", kite->error_msg, kite->error);
}

int nvkite_info_run(int argc, char **argv, FILE *out, FILE *err)
{
    struct request r;
    nv_kite_t kite;
    int status;

    /* Handled before parse(), which would refuse these options as unknown commands. */
    if (argc > 1 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(usage, out);
        return 0;
    }
    r = parse(argc, argv);
    /* Wrong usage is reported before connecting, so it needs no device. */
    if (r.command == BAD) {
        fprintf(err, "nvkite-info: %s\n", r.why);
        fputs(usage, err);
        return 2;
    }
    /* Starts devh as null, so the tests below can tell whether there is a handle to close. */
    memset(&kite, 0, sizeof kite);
    if (nv_kite_connect(&kite) || nv_kite_get_info(&kite)) {
        fail(&kite, out, err);
        /* The handle may be open even though this step failed, for example when only the info
           query did. The error is printed first, ahead of the disconnect call. */
        if (kite.devh)
            nv_kite_disconnect(&kite);
        return 1;
    }
    status = run(&kite, &r, out);
    if (status == 1)
        fail(&kite, out, err);
    /* The order of the tests matters: the disconnect runs even after a failed command, while its
       own error is reported only if nothing failed before. With the status test first, a failed
       command would leave the device connected. */
    if (kite.devh && nv_kite_disconnect(&kite) && status == 0) {
        fail(&kite, out, err);
        status = 1;
    }
    return status;
}
