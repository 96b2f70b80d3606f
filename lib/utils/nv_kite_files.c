/* The controller's files: firmware version marker and EEPROM settings. */
#define _POSIX_C_SOURCE 200809L
#include "nv_kite_private.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define XMEGA_VERSION_OFFSET 0x1DE00L
#define EEPROM_SIZE 2048
#define EEPROM_MAGIC 0x55

/* Opens a file for reading only if it is a regular one; directories, devices and FIFOs give NULL.
   The caller owns the returned stream and closes it with fclose. */
FILE *nv_kite_open_regular(const char *name)
{
    struct stat st;
    FILE *f;
    int flags;
    /* Non-blocking so that opening a FIFO returns at once. */
    int fd = open(name, O_RDONLY | O_NONBLOCK);

    if (fd < 0)
        return NULL;
    /* The type is checked on the open descriptor, so it holds for the very file that is read.
       Non-blocking mode is then taken off again. fdopen comes last: until it succeeds the
       descriptor belongs to this function and must be closed here, afterwards the stream owns it. */
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (flags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(f = fdopen(fd, "rb"))) {
        close(fd);
        return NULL;
    }
    return f;
}

/* version needs room for ver_len + 1 bytes, because a text that fills ver_len characters gets its
   terminator behind them. */
int nv_kite_xmega_version(const char *filename, char *version, int ver_len)
{
    FILE *f;
    int i;

    if (!filename || !version || ver_len < 0)
        return 1;
    f = nv_kite_open_regular(filename);
    if (!f)
        return 1;
    /* Seeking past the end of a short file succeeds, so it is the first fgetc that turns such a
       file down, with EOF instead of 'F'. */
    if (fseek(f, XMEGA_VERSION_OFFSET, SEEK_SET) != 0 || fgetc(f) != 'F' || fgetc(f) != 'W') {
        fclose(f);
        return 1;
    }
    for (i = 0; i < ver_len; i++) {
        int c = fgetc(f);
        if (c == EOF || c == 0x00 || c == 0xFF)
            break;
        version[i] = (char)c;
    }
    version[i] = '\0';
    fclose(f);
    return 0;
}

int nv_kite_read_eeprom_settings(const char *filename, eeprom_settings *settings)
{
    uint8_t image[EEPROM_SIZE];
    size_t n;
    FILE *f;

    if (!filename || !settings)
        return -1;
    f = nv_kite_open_regular(filename);
    if (!f)
        return -1;
    n = fread(image, 1, sizeof image, f);
    fclose(f);
    /* Two bytes are enough; an image shorter than 2048 bytes is accepted. */
    if (n < 2 || image[0] != EEPROM_MAGIC)
        return -1;
    /* Only the low four bits are the mode: 0x13 is read as 3. */
    settings->fan_ctrl_mode = image[1] & 0x0F;
    return 0;
}

int nv_kite_write_eeprom_settings(const char *filename, const eeprom_settings *settings)
{
    uint8_t image[EEPROM_SIZE];
    struct stat st;
    size_t done = 0;
    int fd, ok;

    if (!filename || !settings)
        return -1;
    /* The image is built anew and not merged with an existing file, so whatever an old file held
       after its first two bytes becomes 0xFF. */
    memset(image, 0xFF, sizeof image);
    image[0] = EEPROM_MAGIC;
    image[1] = settings->fan_ctrl_mode & 0x0F;
    /* A data file: readable and writable, never executable.  Non-blocking
     * so that a FIFO without a reader is refused instead of waited for. */
    fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    /* write may take fewer bytes than offered, so the loop goes on from where it stopped. An error
       or a zero ends it with done below 2048, which is reported as -1. */
    while (done < sizeof image) {
        ssize_t w = write(fd, image + done, sizeof image - done);
        if (w <= 0)
            break;
        done += (size_t)w;
    }
    ok = done == sizeof image;
    /* A delayed write error can first show up at close, so it counts as a failure too. */
    if (close(fd) != 0)
        ok = 0;
    return ok ? 0 : -1;
}
