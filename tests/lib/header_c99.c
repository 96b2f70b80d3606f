/* The public header compiled as C99 with -pedantic: its types, data and
 * functions as a C program sees them. */
#include "nv_kite.h"

#include <stddef.h>

#include "header_layout.h"

static void progress(const char *text, int percent, void *cb_data)
{
    (void)text;
    (void)percent;
    (void)cb_data;
}

static void cell(uint16_t id, const uint8_t *data, uint8_t datalen)
{
    (void)id;
    (void)data;
    (void)datalen;
}

/* The member path itself becomes the name, as in "version.app". The null pointer is not followed,
   because sizeof does not evaluate its operand here. */
#define FIELD(f) {#f, offsetof(nv_kite_t, f), sizeof(((nv_kite_t *)0)->f)}

static const struct header_field fields[] = {
    FIELD(devh),          FIELD(buf),           FIELD(side),          FIELD(signature),
    FIELD(serial),        FIELD(version.app),   FIELD(version.mac),   FIELD(error_msg),
    FIELD(error),
};

/* Hands out the static table itself, so the pointer stays valid and must not be freed. The count
   follows the table when a row is added. */
size_t c_header_fields(const struct header_field **out)
{
    *out = fields;
    return sizeof fields / sizeof fields[0];
}

size_t c_handle_size(void)
{
    return sizeof(nv_kite_t);
}

/* Looks a constant up by its name and gives the value the C compiler sees, or -1 for a name that
   is not in the table. */
int c_constant(const char *name)
{
    static const struct {
        const char *name;
        int value;
    } constants[] = {
        {"NV_KITE_UNKNOWN", NV_KITE_UNKNOWN}, {"NV_KITE_TX", NV_KITE_TX},
        {"NV_KITE_RX", NV_KITE_RX},           {"IR_CMD_OPEN", IR_CMD_OPEN},
        {"IR_CMD_ESC", IR_CMD_ESC},           {"IR_CMD_SETUP", IR_CMD_SETUP},
        {"IR_CMD_PLAY", IR_CMD_PLAY},         {"IR_CMD_UP", IR_CMD_UP},
        {"IR_CMD_PAUSE", IR_CMD_PAUSE},       {"IR_CMD_DOWN", IR_CMD_DOWN},
        {"IR_CMD_FW", IR_CMD_FW},             {"IR_CMD_RIGHT", IR_CMD_RIGHT},
        {"IR_CMD_FB", IR_CMD_FB},             {"IR_CMD_LEFT", IR_CMD_LEFT},
        {"IR_CMD_STATUS", IR_CMD_STATUS},     {"IR_CMD_SELECT", IR_CMD_SELECT},
        {"IR_CMD_DELETE", IR_CMD_DELETE},     {"IR_CMD_ADD", IR_CMD_ADD},
    };
    size_t i;
    const char *a, *b;

    for (i = 0; i < sizeof constants / sizeof constants[0]; i++) {
        /* The loop stops at the first difference or at the end of the name. The characters are
           then equal only if both strings ended together, so "IR_CMD_U" does not match
           "IR_CMD_UP". */
        for (a = name, b = constants[i].name; *a && *a == *b; a++, b++)
            ;
        if (*a == *b)
            return constants[i].value;
    }
    return -1;
}

/* Every callback type and function takes what a C caller passes. */
int c_uses_interface(void)
{
    /* These initialisations are mostly a compile-time check: a signature that differs from its
       callback type is diagnosed by the compiler. The 3 goes to the first member of the struct, so
       the result also shows that fan_ctrl_mode comes first. */
    firmware_callback_f fw = progress;
    storage_callback_f st = cell;
    eeprom_settings settings = {3};
    int (*update)(nv_kite_t *, const char *, firmware_callback_f, void *) = nv_kite_update_app;
    int (*dump)(nv_kite_t *, storage_callback_f) = nv_kite_storage_dump;

    (void)fw;
    (void)st;
    return update != NULL && dump != NULL && settings.fan_ctrl_mode == 3 &&
           NV_KITE_API_MAJOR_VERSION == 1 && sizeof nv_kite_app_buf == 64;
}
