/* What the C99 side of the header test reports. */
#ifndef HEADER_LAYOUT_H
#define HEADER_LAYOUT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct header_field {
    const char *name;
    size_t offset;
    size_t size;
};

size_t c_header_fields(const struct header_field **out);
size_t c_handle_size(void);
int c_constant(const char *name);
int c_uses_interface(void);

#ifdef __cplusplus
}
#endif

#endif
