// The radio chip's first-generation protocol: directly on a Radio 1
// connection, or through the controller's pass-through on a
// second-generation one (the link's mode tells which).  Each operation
// returns 0 on success.
//
// The upper group is what the worker calls: on a second-generation device
// each call is bracketed by the pass-through switch, which is off again
// afterwards, also after a failure.  The kite_* group is the operations
// themselves on the current road, for callers that hold the pass-through
// open around several of them (the upgrade scripts).
#pragma once

#include "radioprotocol.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <string>

class ApiCommands;
class DeviceLink;
class ImageWriteProgress;
class LogSink;

// What the radio link tells the owner of the connection.
class RadioEvents {
public:
    virtual ~RadioEvents() = default;
    // A Radio 1 connection was closed because the radio re-enumerates
    // (requests kept, nothing reported); what was read from it is stale.
    virtual void closedForRestart() = 0;
    // The long restart: the radio is away, and it is back.
    virtual void radioRestarting() = 0;
    virtual void radioBack() = 0;
};

class RadioLink {
public:
    static constexpr int NameSize = 10;
    static constexpr int BoardSerialSize = 64;

    RadioLink(DeviceLink &link, ApiCommands &commands, LogSink &log);
    RadioLink(const RadioLink &) = delete;
    RadioLink &operator=(const RadioLink &) = delete;

    void setEvents(RadioEvents *events) { m_events = events; }

    int readVersion1(uint8_t version[3]);
    // 4 bytes through the pass-through; 3 on a Radio 1 connection (the
    // fourth is left as it is).
    int readVersion2(uint8_t version[4]);
    int readSide(int *side);
    // `length`: capacity in, bytes stored out.
    int paramRead(uint16_t id, uint8_t *data, int *length);
    int paramWrite(uint16_t id, const uint8_t *data, int length);
    // A parameter write sent `repeats` times, answered once.
    int registerWrite(uint16_t id, const uint8_t *data, int length, int repeats);
    int readTxName(uint8_t name[NameSize]);
    // The board serial of a unit on its own Radio 1 connection, as its
    // radio register holds it; empty when it cannot be read or is erased
    // (the board has none).  Also asked of a unit being opened, with a
    // short wait: a radio in its boot loader may leave the read unanswered.
    std::string boardSerial(int timeoutSeconds = 10);
    int writeTxName(const uint8_t name[NameSize]);
    int restart();
    int sendIrKey(uint8_t code);
    // The radio's debug trace (console "traceon"/"traceoff").
    int debugSet(bool on);
    // Storage cells (the console).  `length`: capacity in, bytes stored out.
    int storageRead(uint16_t id, uint8_t *data, int *length);
    int storageWrite(uint16_t id, const uint8_t *data, int length);
    int storageRestore();

    // The radio upgrade steps; images and scripts stay owned by the caller.
    int upgradeApplication(const QByteArray *image, const QByteArray *loader, ImageWriteProgress &report);
    int upgradeMac(const QByteArray *image, ImageWriteProgress &report);
    int upgradeStorage(const QByteArray *script, ImageWriteProgress &report);
    // The whole application image checked before the radio hears of it;
    // false (and the reason logged) for one that cannot be written.
    bool applicationImageUsable(const uint8_t *image, int size);

    // ---- The operations on the current road, without the bracket.
    bool kite_storage_set(uint16_t id, const uint8_t *data, int length);  // true on failure
    int kite_storage_get(uint16_t id, uint8_t *data, int *length);      // length: capacity in, stored out
    int kite_storage_restore();
    int kite_param_set(uint16_t id, const uint8_t *data, int length, int repeats = 0);
    int kite_param_get(uint16_t id, uint8_t *data, int *length);
    int kite_name_set(const uint8_t name[NameSize]);
    int kite_name_get(uint8_t name[NameSize]);
    int kite_version_app(uint8_t version[3]);
    int kite_version_mac(uint8_t *version, int count);
    int kite_board_serial(uint8_t serial[BoardSerialSize], int timeoutSeconds = 10);
    int kite_get_side(int *side);
    bool kite_send_ir_command(uint8_t code);  // true on failure
    int kite_amimon_system_restart();
    int kite_amimon_system_restart_long();
    int kite_debug_set(bool on);
    int kite_clear_cmd();
    // One Intel HEX line: 0 (data record sent), 1 (end of file), 3, 4
    // (extended address stored), 5, -1 (no record), or the send's code.
    int kite_send_app_line(const char *line, size_t length);
    // Radio 1 application image (Intel HEX text) and Radio 2 container.
    int kite_update_app_array(const uint8_t *image, int size, ImageWriteProgress &report);
    int kite_update_mac_array(const uint8_t *image, int size, ImageWriteProgress &report);

    // The side the radio reported last (0 until then).
    int side() const { return m_side; }
    // The link closed: what was learned of that unit goes with it.
    void forgetUnit() { m_side = 0; }

private:
    enum class Bracket { Plain, Retry, Name, Version, Trace, Mac };
    struct Answer;
    int bracketed(Bracket kind, const std::function<int()> &operation);
    bool throughPassThrough() const;
    // Drain (unless not), send, await the same code: 0, 1 when the drain
    // failed, or the send's or the wait's code.
    int request(uint8_t cmd, const uint8_t *payload, int length, Answer *answer, unsigned sendS, unsigned receiveS,
                bool drain = true);
    // A request without payload and without draining, 10 s each way.
    int command(uint8_t cmd, unsigned timeoutS = 10);
    int await(uint8_t cmd, unsigned timeoutS, Answer *answer = nullptr, bool *eraseDone = nullptr);
    int startUpgrade(bool shortcut);
    int sendImageLines(const char *text, size_t size, int from, int span, int total, ImageWriteProgress &report);
    bool reconnect(int tries, uint32_t pauseMs, const char *tryLine);
    int modelId() const;
    void log(const QString &text);

    DeviceLink &m_link;
    ApiCommands &m_commands;
    LogSink &m_log;
    RadioEvents *m_events = nullptr;
    kite::radio::UsbRadioTransport m_transport;
    kite::radio::RadioProtocol m_protocol;
    int m_side = 0;
    // The extended address of the line frame, kept from one image to the next.
    uint16_t m_extendedAddress = 0;
};
