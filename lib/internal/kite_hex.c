/* Intel HEX records and the whole-image check of application images. */
#include "kite_hex.h"

#include <string.h>

/* Gives -1 for anything but a hexadecimal digit, NUL included. */
static int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Checks `n` digits from `from`; the line is `avail` characters or up to a NUL. */
static enum kite_hex_read digits(const char *line, size_t avail, size_t from, size_t n)
{
    size_t i;
    for (i = from; i < from + n; i++) {
        /* The bound is tested before the character is read, so a line without a NUL is never read
           past `avail`. */
        if (i >= avail || line[i] == '\0')
            return KITE_HEX_SHORT;
        if (digit(line[i]) < 0)
            return KITE_HEX_BAD_DIGIT;
    }
    return KITE_HEX_OK;
}

static uint8_t pair(const char *s)
{
    /* Both characters must have passed digits() first, as a -1 from digit() would spoil the byte.
       "A7" gives 0xA7. */
    return (uint8_t)(digit(s[0]) << 4 | digit(s[1]));
}

/* Works in two stages, because the length of a record is known only after its count byte: first
   the eight header digits are checked, then the data and checksum digits. On a failure the fields
   of `rec` may be unset or only partly set. */
enum kite_hex_read kite_hex_read_record(const char *line, size_t avail, struct kite_hex_record *rec)
{
    enum kite_hex_read r;
    unsigned sum;
    size_t i;

    if (avail < 1 || line[0] != ':')
        return KITE_HEX_NOT_RECORD;
    r = digits(line, avail, 1, 8);
    if (r != KITE_HEX_OK)
        return r;
    rec->count = pair(line + 1);
    /* This limit keeps the copy below inside rec->data. */
    if (rec->count > KITE_HEX_MAX_DATA)
        return KITE_HEX_TOO_MANY_DATA;
    r = digits(line, avail, 9, 2 * (size_t)rec->count + 2);
    if (r != KITE_HEX_OK)
        return r;
    rec->address = (uint16_t)(pair(line + 3) << 8 | pair(line + 5));
    rec->type = pair(line + 7);
    sum = (unsigned)rec->count + pair(line + 3) + pair(line + 5) + rec->type;
    for (i = 0; i < rec->count; i++) {
        rec->data[i] = pair(line + 9 + 2 * i);
        sum += rec->data[i];
    }
    sum += pair(line + 9 + 2 * (size_t)rec->count);
    /* In :02000004000AF0 the bytes 02, 00, 00, 04, 00, 0A and F0 add up to 0x100, whose low byte
       is 0. That record has 11 + 4 = 15 characters. */
    rec->checksum_ok = (sum & 0xFF) == 0;
    rec->chars = 11 + 2 * (size_t)rec->count;
    return KITE_HEX_OK;
}

size_t kite_hex_line_payload(const struct kite_hex_record *rec, uint16_t extended, uint8_t *out)
{
    /* Six data bytes count as 6 / 4 + 1 = 2 words, yet only the six are copied, without padding,
       and the result is 14. */
    out[0] = (uint8_t)(rec->count / 4 + (rec->count % 4 ? 1 : 0));
    out[1] = 0;
    out[2] = 0;
    out[3] = 0;
    out[4] = (uint8_t)rec->address;
    out[5] = (uint8_t)(rec->address >> 8);
    out[6] = (uint8_t)extended;
    out[7] = (uint8_t)(extended >> 8);
    memcpy(out + 8, rec->data, rec->count);
    return 8 + (size_t)rec->count;
}

/* Clears the counts that only a good image has and returns 1, so a caller can report and leave in
   one statement. */
static int fault(struct kite_hex_check *result, size_t line, const char *reason)
{
    result->line = line;
    result->reason = reason;
    result->records = 0;
    result->length = 0;
    return 1;
}

static int blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The data length each record type must have; -1 for types no writer sends. */
static int type_length(uint8_t type)
{
    /* Segment records (type 2) land in the default and are refused; data records never get here,
       since their length varies and the caller handles them first. */
    switch (type) {
    case KITE_HEX_END:
        return 0;
    case KITE_HEX_EXTENDED:
        return 2;
    case KITE_HEX_START_SEGMENT:
    case KITE_HEX_START_LINEAR:
        return 4;
    default:
        return -1;
    }
}

int kite_hex_check_image(const char *text, size_t size, struct kite_hex_check *result)
{
    /* Indexed by enum kite_hex_read, so the texts must keep the order of its values. */
    static const char *const read_reasons[] = {
        NULL, "not a record", "bad hex digit", "record cut short", "over 64 data bytes",
    };
    struct kite_hex_check scratch;
    struct kite_hex_record rec;
    size_t pos = 0, line = 0, records = 0;
    int extended = 0;

    /* A caller that wants only the verdict may pass a null result. */
    if (!result)
        result = &scratch;
    if (!text && size > 0)
        return fault(result, 0, "no image");
    while (pos < size) {
        const char *start = text + pos;
        const char *nl = memchr(start, '\n', size - pos);
        /* The last line may lack its line feed; it then runs to the end of the text. */
        size_t len = nl ? (size_t)(nl - start) : size - pos;
        size_t rest;
        enum kite_hex_read r;

        line++;
        pos += len + (nl ? 1 : 0);
        /* Drops one carriage return. A line left empty has no colon and fails as "not a record". */
        if (len > 0 && start[len - 1] == '\r')
            len--;
        r = kite_hex_read_record(start, len, &rec);
        if (r != KITE_HEX_OK)
            return fault(result, line, read_reasons[r]);
        /* Spaces and tabs after the checksum are tolerated, anything else is not. */
        for (rest = rec.chars; rest < len; rest++)
            if (start[rest] != ' ' && start[rest] != '\t')
                return fault(result, line, "extra characters");
        if (!rec.checksum_ok)
            return fault(result, line, "bad checksum");
        if (rec.type == KITE_HEX_DATA) {
            if (!extended)
                return fault(result, line, "no extended address");
            /* A record may end exactly at the segment's end: 0xFFF0 with 16 bytes reaches 0x10000
               and passes, 0xFFF1 with 16 does not. */
            if ((size_t)rec.address + rec.count > 0x10000)
                return fault(result, line, "past segment end");
            records++;
            continue;
        }
        if (type_length(rec.type) < 0)
            return fault(result, line, "unsupported record type");
        if (rec.count != type_length(rec.type))
            return fault(result, line, "bad record length");
        if (rec.type == KITE_HEX_EXTENDED)
            extended = 1;
        /* Extended address and start records carry no image data, so the loop simply goes on; only
           the end record reaches the final checks. */
        if (rec.type != KITE_HEX_END)
            continue;
        if (records == 0)
            return fault(result, line, "no data record");
        result->line = 0;
        result->reason = NULL;
        result->records = records;
        /* `pos` has already moved past the end record's line feed, so the length includes it. */
        result->length = pos;
        /* At least one line was consumed, so pos - 1 is valid. A line feed just before `pos` means
           a new line begins there, which keeps the reported number right. */
        for (; pos < size; pos++) {
            if (text[pos - 1] == '\n')
                line++;
            if (!blank(text[pos]))
                return fault(result, line, "data after end record");
        }
        return 0;
    }
    /* The text ran out without an end record, so no single line is to blame; an empty image ends
       here too. */
    return fault(result, 0, records ? "no end record" : "no data record");
}
