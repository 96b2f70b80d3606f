/* Restarts, remote-control keys and the receiver's pairing sequences. */
#include "nv_kite_private.h"

#include "kite_clock.h"

#define CMD_IR 0x20
#define CMD_BOOTLOADER_RESTART 0x90
#define CMD_SYSTEM_RESTART 0xFF

#define UNPAIR_PAUSE_MS 500

/* Sends a restart code and then blocks until the device has been reopened. The return value after
   a successful send is that of nv_kite_reconnect, so 0 means that a new handle is open and the
   device information has been requested again. Calls that hold the old handle must not run
   meanwhile. */
static int restart(nv_kite_t *kite, uint8_t code)
{
    int len = 0;

    if (!kite)
        return 1;
    nv_kite_build(kite, code, NULL, 0);
    if (nv_kite_send_cmd(kite->devh, kite->buf, 10) != 0) {
        nv_kite_set_error(kite, 10, "Failed to send command to KITE device");
        return 1;
    }
    /* The device may leave the bus before it answers. */
    nv_kite_await(kite, code, &len, 10);
    return nv_kite_reconnect(kite);
}

int nv_kite_bootloader_restart(nv_kite_t *kite)
{
    return restart(kite, CMD_BOOTLOADER_RESTART);
}

int nv_kite_system_restart(nv_kite_t *kite)
{
    return restart(kite, CMD_SYSTEM_RESTART);
}

int nv_kite_send_ir_command(nv_kite_t *kite, uint8_t cmd)
{
    /* The key code travels in the last of the seven payload bytes; the six before it are the same
       for each key. */
    const uint8_t payload[7] = {0xFF, 0x00, 0x00, 0x00, 0x08, 0x00, cmd};
    int len = 0;

    if (!kite)
        return 1;
    nv_kite_build(kite, CMD_IR, payload, sizeof payload);
    if (nv_kite_send_cmd(kite->devh, kite->buf, 10) != 0) {
        nv_kite_set_error(kite, 10, "Failed to send command to KITE device");
        return 1;
    }
    if (nv_kite_await(kite, CMD_IR, &len, 20) != 0) {
        nv_kite_set_error(kite, 11, "Failed to receive command response from KITE device");
        return 1;
    }
    return 0;
}

int nv_kite_rx_start_pairing(nv_kite_t *kite)
{
    return nv_kite_send_ir_command(kite, IR_CMD_ADD);
}

int nv_kite_rx_confirm_pairing(nv_kite_t *kite)
{
    return nv_kite_send_ir_command(kite, IR_CMD_SELECT);
}

int nv_kite_rx_unpair(nv_kite_t *kite)
{
    /* ESC, DELETE and then SELECT twice. The order matters, as each key acts on what the one
       before it brought up. */
    static const uint8_t keys[] = {IR_CMD_ESC, IR_CMD_DELETE, IR_CMD_SELECT, IR_CMD_SELECT};
    unsigned int i;

    for (i = 0; i < sizeof keys; i++) {
        nv_kite_send_ir_command(kite, keys[i]);
        /* The pause also follows the last key, so the sequence takes at least 4 x 500 ms = 2 s.
           Key results are not collected: the 0 returned says that the sequence was run, not that
           the keys were accepted. */
        kite_clock_sleep_ms(UNPAIR_PAUSE_MS);
    }
    return 0;
}
