/* Opening, closing and reopening the device. */
#include "nv_kite_private.h"

#include "kite_clock.h"

#include <string.h>

#define RECONNECT_TRIES 90
#define RECONNECT_PAUSE_MS 2000

/* Opens 22CA:1111 and claims its interface; the handle is zero on entry.
 * Returns 0, 2 (no device) or 3 (interface not claimed). */
static int open_device(nv_kite_t *kite)
{
    /* The null context is libusb's default one, so libusb_init(NULL) must have succeeded before
       this call. */
    kite->devh = libusb_open_device_with_vid_pid(NULL, NV_KITE_VID, NV_KITE_PID);
    if (!kite->devh)
        return 2;
    if (libusb_claim_interface(kite->devh, NV_KITE_IFACE) != 0) {
        libusb_close(kite->devh);
        /* Cleared so that a non-null handle goes on meaning an open device with its interface
           claimed; the other functions test the handle for that. */
        kite->devh = NULL;
        return 3;
    }
    return 0;
}

static void open_failure(nv_kite_t *kite, int r)
{
    if (r == 2)
        nv_kite_set_error(kite, 2, "Failed to connect to KITE device");
    else
        nv_kite_set_error(kite, 3, "Failed to attach to KITE device");
}

/* Expects a structure without an open connection: the contents are cleared, and a handle still in
   it would be lost without being closed. */
int nv_kite_connect(nv_kite_t *kite)
{
    int r;

    if (!kite)
        return 1;
    if (libusb_init(NULL) != 0) {
        nv_kite_set_error(kite, 1, "Failed to setup USB interface");
        return 1;
    }
    memset(kite, 0, sizeof *kite);
    r = open_device(kite);
    if (r) {
        /* Balances the libusb_init above, so a failed connect leaves nothing for the caller to
           undo. */
        libusb_exit(NULL);
        open_failure(kite, r);
        return 1;
    }
    return 0;
}

/* Ends the connection even when the interface cannot be released; the 1 returned then reports the
   failed release, not a connection that is still open. A second call stops at the null handle, so
   libusb_exit is not run twice for one connect. */
int nv_kite_disconnect(nv_kite_t *kite)
{
    int failed = 0;

    if (!kite)
        return 1;
    if (!kite->devh) {
        nv_kite_set_error(kite, 1, "Invalid KITE device connection");
        return 1;
    }
    if (libusb_release_interface(kite->devh, NV_KITE_IFACE) != 0) {
        nv_kite_set_error(kite, 4, "Failed to disconnect from KITE device");
        failed = 1;
    }
    libusb_close(kite->devh);
    libusb_exit(NULL);
    kite->devh = NULL;
    return failed;
}

int nv_kite_get_info(nv_kite_t *kite)
{
    if (!kite)
        return 1;
    if (nv_kite_get_side(kite) != 0) {
        nv_kite_set_error(kite, 5, "Unable to read from KITE device");
        return 1;
    }
    /* Only the side is required. The results of these three reads are ignored, so a device that
       does not answer them still counts as readable. */
    nv_kite_version_app(kite);
    nv_kite_version_mac(kite);
    nv_kite_signature(kite);
    return 0;
}

int nv_kite_reconnect(nv_kite_t *kite)
{
    int r = 2;
    int i;

    if (!kite)
        return 1;
    if (!kite->devh) {
        nv_kite_set_error(kite, 1, "Invalid KITE device connection");
        return 1;
    }
    /* The result is ignored, since after a restart the old device may already have left the bus. */
    libusb_release_interface(kite->devh, NV_KITE_IFACE);
    libusb_close(kite->devh);
    kite_clock_sleep_ms(RECONNECT_PAUSE_MS);
    memset(kite, 0, sizeof *kite);

    /* Polls until the device is back. With the first pause, the waiting adds up to at most 2 s +
       90 x 2 s = 182 s. */
    for (i = 0; i < RECONNECT_TRIES; i++) {
        kite->devh = libusb_open_device_with_vid_pid(NULL, NV_KITE_VID, NV_KITE_PID);
        if (kite->devh)
            break;
        kite_clock_sleep_ms(RECONNECT_PAUSE_MS);
    }
    if (kite->devh) {
        r = 0;
        /* Claiming is tried once and not repeated by the loop: a device that is found but cannot
           be claimed ends the reconnect with 3. */
        if (libusb_claim_interface(kite->devh, NV_KITE_IFACE) != 0) {
            libusb_close(kite->devh);
            kite->devh = NULL;
            r = 3;
        }
    }
    if (r) {
        /* The handle is closed now: drop its libusb reference as
         * nv_kite_disconnect would, since that call can no longer do it. */
        libusb_exit(NULL);
        open_failure(kite, r);
        return 1;
    }
    /* On this failure the handle stays open and the interface claimed, so the caller still has to
       call nv_kite_disconnect. */
    if (nv_kite_get_info(kite) != 0) {
        nv_kite_set_error(kite, 1, "Unable to read from KITE device");
        return 1;
    }
    return 0;
}
