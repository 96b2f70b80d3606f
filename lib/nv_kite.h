/* libnv_kite: first-generation device library.  Public interface (C). */
#ifndef NV_KITE_H
#define NV_KITE_H

#if defined(NV_KITE_BUILDING)
#define NV_KITE_EXPORT __attribute__((visibility("default")))
#else
#define NV_KITE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

NV_KITE_EXPORT extern const int NV_KITE_API_MAJOR_VERSION;
NV_KITE_EXPORT extern const int NV_KITE_API_MINOR_VERSION;
NV_KITE_EXPORT extern const int NV_KITE_API_BUILD_VERSION;

#ifdef __cplusplus
}
#endif

#endif
