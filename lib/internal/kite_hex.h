/*
 * Intel HEX records of radio application images, shared by the library's
 * writer and the manager's: one record line read into its fields, and the
 * check of a whole image before any of it goes to a device (a device whose
 * application was erased for an image that then turns out bad is left with
 * none).  Plain C without allocation; C++ callers link `kite_hex`.
 */
#ifndef KITE_HEX_H
#define KITE_HEX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The most data bytes a record may carry: the boot loader's line frame
 * holds no more. */
#define KITE_HEX_MAX_DATA 64

/* The largest application image text that is read at all: many times any
 * radio application, small enough to hold in memory. */
#define KITE_HEX_MAX_IMAGE (32L * 1024 * 1024)

enum kite_hex_type {
    KITE_HEX_DATA = 0,
    KITE_HEX_END = 1,
    KITE_HEX_SEGMENT = 2,
    KITE_HEX_START_SEGMENT = 3,
    KITE_HEX_EXTENDED = 4,
    KITE_HEX_START_LINEAR = 5
};

struct kite_hex_record {
    uint8_t count;   /* data bytes */
    uint16_t address;
    uint8_t type;
    uint8_t data[KITE_HEX_MAX_DATA];
    int checksum_ok; /* all bytes of the record, checksum included, sum to 0 */
    size_t chars;    /* characters of the record, colon to checksum */
};

/* Results of kite_hex_read_record. */
enum kite_hex_read {
    KITE_HEX_OK = 0,
    KITE_HEX_NOT_RECORD,    /* no colon */
    KITE_HEX_BAD_DIGIT,     /* a character that is no hexadecimal digit */
    KITE_HEX_SHORT,         /* the line ends before the checksum pair */
    KITE_HEX_TOO_MANY_DATA  /* byte count above KITE_HEX_MAX_DATA */
};

/*
 * Reads the record at the start of `line` (at most `avail` characters; the
 * reading stops at a NUL too).  Characters after the checksum pair are not
 * looked at.  The checksum is reported, not enforced.
 */
enum kite_hex_read kite_hex_read_record(const char *line, size_t avail, struct kite_hex_record *rec);

/*
 * The payload of the boot loader's line frame (command 0x8E) for a data
 * record: the word count (data bytes / 4, rounded up), three zeros, then
 * the 32-bit load address little-endian (the record's address, then the
 * extended address of the last type-4 record), then the data.  `out` holds
 * 8 + KITE_HEX_MAX_DATA bytes.  Returns the payload length.
 */
size_t kite_hex_line_payload(const struct kite_hex_record *rec, uint16_t extended, uint8_t *out);

/* The extended address a type-4 record sets (its two data bytes, high first). */
static inline uint16_t kite_hex_extended(const struct kite_hex_record *rec)
{
    return (uint16_t)(rec->data[0] << 8 | rec->data[1]);
}

struct kite_hex_check {
    size_t line;        /* 1-based line of the first fault; 0 when none is tied to a line */
    const char *reason; /* what is wrong, NULL for a good image */
    size_t records;     /* data records of a good image */
    size_t length;      /* characters up to and including the end record's line */
};

/*
 * Checks a whole image: every line a record (a carriage return before the
 * line feed allowed), digit pairs, record checksums, no more than
 * KITE_HEX_MAX_DATA data bytes, the record types the writers send with
 * their proper lengths, an extended address before the first data record
 * (the writers keep the last one across images), no data record running
 * past the end of its 64 KiB segment, at least one data record, an end
 * record and nothing but blank space after it.  Returns 0 for a good image,
 * 1 with `result` naming the first fault.
 */
int kite_hex_check_image(const char *text, size_t size, struct kite_hex_check *result);

#ifdef __cplusplus
}
#endif

#endif
