// LUT presets in the device flash, over the API flash commands.
#include "kitecommsthread.h"

#include "lutflash.h"
#include "lutpresetstore.h"

namespace {

// The preset store's flash calls mapped onto the worker's API commands.
class ApiLutFlash : public LutFlashAccess {
public:
    // The adapter borrows the worker for a single store or load; both users below create it on the
    // stack, so it cannot outlive the worker whose method is running.
    explicit ApiLutFlash(KiteCommsThread &worker) : m_worker(worker) {}

    int beginWrite(uint32_t dataBase) override { return m_worker.apiFlashWriteBegin(dataBase); }
    int writeRegion(uint32_t address) override { return m_worker.apiFlashWriteRegionStart(address); }
    int writeData(const uint8_t *data, int length) override { return m_worker.apiFlashWriteData(data, length); }
    int endWrite() override { return m_worker.apiFlashWriteEnd(); }
    int beginRead() override { return m_worker.apiFlashReadBegin(); }
    // Codes from the worker pass through unchanged; the caller's buffer must hold a full 64-byte
    // block.
    int readBlock(uint32_t address, uint8_t out[64]) override { return m_worker.apiFlashReadBlock(address, out); }
    int endRead() override { return m_worker.apiFlashReadEnd(); }

private:
    KiteCommsThread &m_worker;
};

}  // namespace

void KiteCommsThread::storeLutSize(uint8_t size)
{
    if (LutPresetStore *store = m_lutStore)
        store->setLutSize(size);
}

// Without a store it returns 1 before any flash command is sent; otherwise the result of
// writeLutPresets is handed on.
int KiteCommsThread::writeFlashArea(LutPresetStore *store)
{
    if (!store)
        return 1;
    ApiLutFlash flash(*this);
    return writeLutPresets(flash, *store);
}

int KiteCommsThread::readLutPresetsFromDevice(LutPresetStore *store)
{
    if (!store)
        return 1;
    // Old presets are dropped before reading, so after a failed read the previous contents are
    // gone too, and the two update steps below are skipped.
    store->reset();
    ApiLutFlash flash(*this);
    const int rc = readLutPresets(flash, *store);
    if (rc == 0) {
        // Make the presets that came back usable at once.
        store->loadFromDevice();
        store->updateNextFreeFromEntries();
    }
    return rc;
}

// A missing store also gives false, because the read then returns 1.
bool KiteCommsThread::rereadLutPresets()
{
    return readLutPresetsFromDevice(m_lutStore) == 0;
}
