/*
 * Defines the library's API version, 1.0.0, as three linkable constants.
 */
#include "nv_kite.h"

const int NV_KITE_API_MAJOR_VERSION = 1;
const int NV_KITE_API_MINOR_VERSION = 0;
const int NV_KITE_API_BUILD_VERSION = 0;
