// The LUT preset store in the device flash, over the API flash commands.
#pragma once

#include "lutflash.h"

class ApiCommands;
class LutPresetStore;

// The store's flash calls mapped onto the API commands.
class ApiLutFlash : public LutFlashAccess {
public:
    explicit ApiLutFlash(ApiCommands &commands) : m_commands(commands) {}

    int beginWrite(uint32_t dataBase) override;
    int writeRegion(uint32_t address) override;
    int writeData(const uint8_t *data, int length) override;
    int endWrite() override;
    int beginRead() override;
    int readBlock(uint32_t address, uint8_t out[64]) override;
    int endRead() override;

private:
    ApiCommands &m_commands;
};

// The store's presets written as a whole: 0 or the first failure (1
// without a store).
int writeFlashArea(ApiCommands &commands, LutPresetStore *store);

// Reset the store and read its presets back: 0 or the store reader's code
// (1 without a store).
int readLutPresetsFromDevice(ApiCommands &commands, LutPresetStore *store);
