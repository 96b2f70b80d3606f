/*
 * libnv_kite: the first-generation Kite device library.
 *
 * One handle (nv_kite_t) holds one open device and is used by one thread at
 * a time.  Functions return 0 on success; failures leave a code in `error`
 * and a text in `error_msg` where noted.  Timeouts are in seconds.
 */
#ifndef NV_KITE_H
#define NV_KITE_H

#include <stdint.h>

#if defined(NV_KITE_BUILDING)
#define NV_KITE_EXPORT __attribute__((visibility("default")))
#else
#define NV_KITE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_device_handle;

/* Side of a link unit (the `side` field). */
enum nv_kite_side {
    NV_KITE_UNKNOWN = 0,
    NV_KITE_TX = 1,
    NV_KITE_RX = 2
};

/* Remote-control key codes for nv_kite_send_ir_command. */
enum nv_kite_ir_cmd {
    IR_CMD_DELETE = 2,
    IR_CMD_LEFT = 4,
    IR_CMD_RIGHT = 7,
    IR_CMD_SELECT = 8,
    IR_CMD_SETUP = 10,
    IR_CMD_ESC = 11,
    IR_CMD_OPEN = 13,
    IR_CMD_UP = 16,
    IR_CMD_ADD = 30,
    IR_CMD_DOWN = 31,
    IR_CMD_FB = 113,
    IR_CMD_PLAY = 114,
    IR_CMD_PAUSE = 115,
    IR_CMD_FW = 116,
    IR_CMD_STATUS = 127
};

/* The device handle: allocated by the caller; every field is a byte array
 * after `devh`, so the layout has no gaps. */
typedef struct nv_kite {
    struct libusb_device_handle *devh;
    uint8_t buf[64];
    uint8_t side;
    char signature[64];
    uint8_t serial[64];
    struct {
        struct {
            uint8_t major;
            uint8_t minor;
            uint8_t debug;
        } app;
        struct {
            uint8_t major;
            uint8_t minor;
            uint8_t debug;
            uint8_t build;
        } mac;
    } version;
    char error_msg[64];
    uint8_t error;
} nv_kite_t;

/* Settings image of the controller's EEPROM. */
typedef struct eeprom_settings {
    uint8_t fan_ctrl_mode; /* 0 to 15 */
} eeprom_settings;

/* Firmware progress: text is one of the library's literal texts. */
typedef void (*firmware_callback_f)(const char *text, int percent, void *cb_data);

/* One storage cell; accepted by nv_kite_storage_dump, which prints on the
 * device's own diagnostic port and never calls it. */
typedef void (*storage_callback_f)(uint16_t id, const uint8_t *data, uint8_t datalen);

NV_KITE_EXPORT extern const int NV_KITE_API_MAJOR_VERSION;
NV_KITE_EXPORT extern const int NV_KITE_API_MINOR_VERSION;
NV_KITE_EXPORT extern const int NV_KITE_API_BUILD_VERSION;

/* Boot agents: NUL-terminated Intel HEX texts, each starting with a line
 * break. */
NV_KITE_EXPORT extern const char NV_KITE_TX_BOOT_AGENT[];
NV_KITE_EXPORT extern const char NV_KITE_RX_BOOT_AGENT[];

/* Frame template of nv_kite_send_app_line; bytes 10 and 11 hold the
 * extended address of the last type-4 record. */
NV_KITE_EXPORT extern uint8_t nv_kite_app_buf[64];

/* Frames and transport. */
NV_KITE_EXPORT uint8_t nv_kite_read_hex_byte(const char *pos);
NV_KITE_EXPORT int nv_kite_send_raw(struct libusb_device_handle *devh, const uint8_t *data,
                                    int len, unsigned int timeout);
NV_KITE_EXPORT int nv_kite_send_cmd(struct libusb_device_handle *devh, uint8_t *cmd,
                                    unsigned int timeout);
NV_KITE_EXPORT int nv_kite_recv_cmd(struct libusb_device_handle *devh, uint8_t *buf, int *len,
                                    unsigned int timeout);
NV_KITE_EXPORT int nv_kite_clear_cmd(struct libusb_device_handle *devh, uint8_t *buf);

/* Connection and queries. */
NV_KITE_EXPORT int nv_kite_connect(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_disconnect(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_get_info(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_reconnect(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_get_side(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_version_app(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_version_mac(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_board_serial(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_signature(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_write_mac_reg(nv_kite_t *kite, uint16_t addr, const uint8_t *data,
                                         uint16_t datalen, unsigned int timeout);
NV_KITE_EXPORT int nv_kite_read_mac_reg(nv_kite_t *kite, uint16_t addr, uint8_t *data,
                                        uint16_t datalen, unsigned int timeout);

/* Commands. */
NV_KITE_EXPORT int nv_kite_bootloader_restart(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_system_restart(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_send_ir_command(nv_kite_t *kite, uint8_t cmd);
NV_KITE_EXPORT int nv_kite_rx_start_pairing(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_rx_confirm_pairing(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_rx_unpair(nv_kite_t *kite);

/* Files of the controller: firmware version marker, EEPROM settings. */
NV_KITE_EXPORT int nv_kite_xmega_version(const char *filename, char *version, int ver_len);
NV_KITE_EXPORT int nv_kite_read_eeprom_settings(const char *filename, eeprom_settings *settings);
NV_KITE_EXPORT int nv_kite_write_eeprom_settings(const char *filename,
                                                 const eeprom_settings *settings);

/* Storage cells (at most 57 data bytes per write, 64 per read). */
NV_KITE_EXPORT int nv_kite_storage_set(nv_kite_t *kite, uint16_t id, const uint8_t *data,
                                       uint8_t datalen);
NV_KITE_EXPORT int nv_kite_storage_get(nv_kite_t *kite, uint16_t id, uint8_t *data,
                                       uint8_t *datalen);
NV_KITE_EXPORT int nv_kite_storage_restore(nv_kite_t *kite);
NV_KITE_EXPORT int nv_kite_storage_dump(nv_kite_t *kite, storage_callback_f callback);

/* Firmware updates. */
NV_KITE_EXPORT int nv_kite_send_app_line(nv_kite_t *kite, const char *line);
NV_KITE_EXPORT int nv_kite_update_app(nv_kite_t *kite, const char *file_name,
                                      firmware_callback_f cb, void *cb_data);
NV_KITE_EXPORT int nv_kite_update_mac(nv_kite_t *kite, const char *file_name,
                                      firmware_callback_f cb, void *cb_data);

#ifdef __cplusplus
}
#endif

#endif
