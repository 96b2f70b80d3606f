// The radio chip's first-generation protocol: directly on a Radio 1
// connection, or through the controller's pass-through on a
// second-generation one (the link's mode tells which).  Each operation
// returns 0 on success.
#pragma once

#include <QByteArray>

#include <cstdint>

class ApiCommands;
class DeviceLink;
class ImageWriteProgress;
class LogSink;

class RadioLink {
public:
    RadioLink(DeviceLink &link, ApiCommands &commands, LogSink &log)
        : m_link(link), m_commands(commands), m_log(log)
    {
    }

    int readVersion1(uint8_t version[3]);
    int readVersion2(uint8_t version[4]);
    int readSide(int *side);
    int paramRead(uint16_t id, uint8_t *data, int *length);
    int paramWrite(uint16_t id, const uint8_t *data, int length);
    int registerWrite(uint16_t id, const uint8_t *data, int length, int repeats);
    int readTxName(uint8_t name[10]);
    int writeTxName(const uint8_t name[10]);
    int restart();
    int sendIrKey(uint8_t code);

    // The radio upgrade steps; images and scripts stay owned by the caller.
    int upgradeApplication(const QByteArray *image, const QByteArray *loader, ImageWriteProgress &report);
    int upgradeMac(const QByteArray *image, ImageWriteProgress &report);
    int upgradeStorage(const QByteArray *script);

private:
    DeviceLink &m_link;
    ApiCommands &m_commands;
    LogSink &m_log;
};
