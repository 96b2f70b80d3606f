// LUT presets in the device flash, over the API flash commands.
#include "presetflash.h"

#include "apicommands.h"
#include "lutpresetstore.h"

// These methods keep no state: each call sends one API command and hands its result back
// unchanged, so the order of begin, data and end is up to the caller.
int ApiLutFlash::beginWrite(uint32_t dataBase) { return m_commands.apiFlashWriteBegin(dataBase); }
int ApiLutFlash::writeRegion(uint32_t address) { return m_commands.apiFlashWriteRegionStart(address); }
int ApiLutFlash::writeData(const uint8_t *data, int length) { return m_commands.apiFlashWriteData(data, length); }
int ApiLutFlash::endWrite() { return m_commands.apiFlashWriteEnd(); }
int ApiLutFlash::beginRead() { return m_commands.apiFlashReadBegin(); }
int ApiLutFlash::readBlock(uint32_t address, uint8_t out[64]) { return m_commands.apiFlashReadBlock(address, out); }
int ApiLutFlash::endRead() { return m_commands.apiFlashReadEnd(); }

int writeFlashArea(ApiCommands &commands, LutPresetStore *store)
{
    if (!store)
        return 1;
    ApiLutFlash flash(commands);
    return writeLutPresets(flash, *store);
}

int readLutPresetsFromDevice(ApiCommands &commands, LutPresetStore *store)
{
    if (!store)
        return 1;
    // The reset comes before the first read command and is not undone when reading fails.
    store->reset();
    ApiLutFlash flash(commands);
    const int rc = readLutPresets(flash, *store);
    // On a failure both steps below are skipped and the reader's code goes to the caller.
    if (rc == 0) {
        // Make the presets that came back usable at once.
        store->loadFromDevice();
        // Runs last, once the entries have been read and loaded.
        store->updateNextFreeFromEntries();
    }
    return rc;
}
