// LUT presets in the device flash, over the API flash commands.
#include "apiprotocol.h"
#include "kitecommsthread.h"

using namespace kite;

void KiteCommsThread::storeLutSize(uint8_t) {}

int KiteCommsThread::writeFlashArea(LutPresetStore *)
{
    return 1;
}

int KiteCommsThread::readLutPresets(LutPresetStore *)
{
    return 1;
}

bool KiteCommsThread::rereadLutPresets()
{
    return readLutPresets(m_lutStore) == 0;
}
