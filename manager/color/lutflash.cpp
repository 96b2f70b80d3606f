/*
 * Stores LUT presets in flash and reads them back through the LutFlashAccess interface. Writing
 * first checks that the data stays below the directory, then opens a write session and sends
 * header, directory and the data of each preset. Reading goes from the header to the directory
 * entries and their data, and checks byte sums on the way. Both directions end the session even
 * after a failure, and the first failing step decides the result. MemoryLutFlash offers the same
 * interface over a byte array, enforces the order of calls and can make a chosen call fail.
 */
#include "lutflash.h"
#include "lutpresetstore.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int kTrimBlock = 256;

bool allErased(const uint8_t *p, int length)
{
    for (int i = 0; i < length; ++i) {
        if (p[i] != 0xFF)
            return false;
    }
    return true;
}

// Sets the address once; the chunks then follow one another from there. Trailing blocks of 0xFF
// are not sent, which relies on beginWrite having erased the area, as erased flash already reads
// 0xFF.
int writeBuffer(LutFlashAccess &flash, uint32_t address, const QByteArray &bytes)
{
    int rc = flash.writeRegion(address);
    if (rc != 0)
        return rc;
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.constData());
    const int length = flashTrimmedLength(p, bytes.size());
    for (int at = 0; at < length; at += kLutFlashChunk) {
        rc = flash.writeData(p + at, std::min(kLutFlashChunk, length - at));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// Fills up to a multiple of 256 with 0xFF, the erased value: 300 bytes become 512, while 256 or
// none stay as they are. It works on its own copy, so the store is not changed.
QByteArray padded(QByteArray bytes)
{
    const int rest = bytes.size() % kTrimBlock;
    if (rest)
        bytes.append(QByteArray(kTrimBlock - rest, char(0xFF)));
    return bytes;
}

int writeAll(LutFlashAccess &flash, const LutPresetStore &store)
{
    int rc = writeBuffer(flash, kLutHeaderAddress, store.header);
    if (rc != 0)
        return rc;
    rc = writeBuffer(flash, kLutDirectoryAddress, padded(store.directory));
    if (rc != 0)
        return rc;
    // Entry i describes preset i, so the two lists must be in the same order. The first entry
    // without 0xA5 ends the directory.
    for (int i = 0; i < store.entries.size() && i < store.presets.size(); ++i) {
        const LutDirEntry &e = store.entries[i];
        if (e.magic != 0xA5)
            break;
        // Takes the smaller of the two sizes, so an entry never claims more bytes than its preset
        // holds.
        const int length = int(std::min<uint32_t>(e.size, uint32_t(store.presets[i].data.size())));
        rc = writeBuffer(flash, store.dataBase + e.offset, padded(store.presets[i].data.left(length)));
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The flash hands out whole blocks of 64 bytes, so the last one is copied only in part: 100 bytes
// take two reads, of which 64 and 36 bytes are used. After a failure out has its full size but not
// its full content.
int readBytes(LutFlashAccess &flash, uint32_t address, int length, QByteArray &out)
{
    out.resize(length);
    uint8_t block[kLutFlashBlock];
    for (int at = 0; at < length; at += kLutFlashBlock) {
        const int rc = flash.readBlock(address + uint32_t(at), block);
        if (rc != 0)
            return rc;
        memcpy(out.data() + at, block, size_t(std::min(kLutFlashBlock, length - at)));
    }
    return 0;
}

uint32_t be32(const QByteArray &b, int at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(b.constData()) + at;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Returns -4 when the flash cannot be read, -1 for a wrong first header byte, -2 for a wrong
// header sum and -3 for a bad entry or bad data. Directory and data are appended, so the store
// must come in with both empty. After a failure it keeps the header and the presets accepted so
// far.
int readAll(LutFlashAccess &flash, LutPresetStore &store)
{
    QByteArray header;
    if (readBytes(flash, kLutHeaderAddress, kLutHeaderSize, header) != 0)
        return -4;
    if (header.isEmpty() || uint8_t(header[0]) != 0xAA)
        return -1;
    // The last four header bytes hold the sum of the 252 before them, high byte first.
    if (LutPresetStore::byteSum(reinterpret_cast<const uint8_t *>(header.constData()), 252) != be32(header, 252))
        return -2;
    store.header = header;
    store.dataBase = lutHeaderDataBase(header);

    for (int i = 0; i < kLutMaxPresets; ++i) {
        QByteArray bytes;
        if (readBytes(flash, kLutDirectoryAddress + uint32_t(i * kLutDirEntrySize), kLutDirEntrySize, bytes) != 0)
            return -4;
        if (uint8_t(bytes[0]) != 0xA5)
            break;
        const LutDirEntry e = LutPresetStore::entryFromBytes(reinterpret_cast<const uint8_t *>(bytes.constData()));
        // Checked before offset and size are used, since a damaged entry could point anywhere.
        if (LutPresetStore::byteSum(reinterpret_cast<const uint8_t *>(bytes.constData()), 60) != e.entryChecksum)
            return -3;
        // Data that cannot lie below the directory or fit a preset is as
        // bad as a wrong checksum, and is not read at all.
        const uint64_t start = uint64_t(store.dataBase) + e.offset;
        // start is 64 bits wide, so a large offset cannot wrap round and pass as a low address.
        if (e.size > uint32_t(kLutPresetDataSize) || start + e.size > kLutDirectoryAddress)
            return -3;
        QByteArray lut;
        if (readBytes(flash, uint32_t(start), int(e.size), lut) != 0)
            return -4;
        if (LutPresetStore::byteSum(lut) != e.dataChecksum)
            return -3;
        // Reached only when both sums match, so directory and data stay in step. The data is
        // joined without the padding that lies between presets in flash.
        store.directory.append(bytes);
        store.data.append(lut);
    }
    return 0;
}

} // namespace

// Blocks are counted back from the end, not from the start. With 600 bytes of which the last 300
// are 0xFF, the block 344 to 599 is dropped, the block 88 to 343 holds data, and 344 is returned.
// Fewer than 256 bytes are not trimmed.
int flashTrimmedLength(const uint8_t *data, int length)
{
    if (length < kTrimBlock)
        return length;
    int end = length;
    while (end > 0) {
        const int start = std::max(0, end - kTrimBlock);
        if (!allErased(data + start, end - start))
            return end;
        end = start;
    }
    return length; // blank throughout: sent whole
}

int writeLutPresets(LutFlashAccess &flash, const LutPresetStore &store)
{
    // Data that would run into the directory would destroy it: refuse
    // before anything is erased.
    for (int i = 0; i < store.entries.size() && store.entries[i].magic == 0xA5; ++i) {
        const LutDirEntry &e = store.entries[i];
        // Rounds up to what padded will really send: 300 + 255 = 555, and 555 / 256 * 256 = 512.
        const uint64_t padded = (uint64_t(e.size) + 255) / 256 * 256;
        if (uint64_t(store.dataBase) + e.offset + padded > kLutDirectoryAddress)
            return 1;
    }
    int rc = flash.beginWrite(store.dataBase);
    if (rc == 0)
        rc = writeAll(flash, store);
    // Runs even when beginWrite failed. Its own result is not used, so rc still tells about the
    // first failing step.
    flash.endWrite();
    return rc;
}

int readLutPresets(LutFlashAccess &flash, LutPresetStore &store)
{
    if (flash.beginRead() != 0) {
        flash.endRead();
        return -4;
    }
    const int rc = readAll(flash, store);
    flash.endRead();
    return rc;
}

MemoryLutFlash::MemoryLutFlash() : contents(int(kLutFlashSize), char(0xFF)) {}

// Numbers the interface calls and makes call failAtCall fail; 0 turns this off. It stands first in
// each condition, so calls refused for other reasons are counted too.
int MemoryLutFlash::count()
{
    ++calls;
    return (failAtCall != 0 && calls == failAtCall) ? 1 : 0;
}

int MemoryLutFlash::beginWrite(uint32_t dataBase)
{
    if (count() || m_writing || m_reading || dataBase >= kLutFlashSize)
        return 1;
    // Stands for the erase: everything from dataBase to the end becomes 0xFF, while what lies
    // below is kept.
    memset(contents.data() + dataBase, 0xFF, kLutFlashSize - dataBase);
    m_writing = true;
    return 0;
}

int MemoryLutFlash::writeRegion(uint32_t address)
{
    if (count() || !m_writing || address >= kLutFlashSize)
        return 1;
    m_cursor = address;
    return 0;
}

int MemoryLutFlash::writeData(const uint8_t *data, int length)
{
    if (count() || !m_writing || length < 0 || length > kLutFlashChunk || m_cursor + uint32_t(length) > kLutFlashSize)
        return 1;
    memcpy(contents.data() + m_cursor, data, size_t(length));
    // The next writeData goes on here, so the chunks of one region need no new address.
    m_cursor += uint32_t(length);
    largestChunk = std::max(largestChunk, length);
    return 0;
}

int MemoryLutFlash::endWrite()
{
    const int rc = count();
    // Cleared even when this call is made to fail, so that a later session can begin.
    m_writing = false;
    return rc;
}

int MemoryLutFlash::beginRead()
{
    if (count() || m_writing || m_reading)
        return 1;
    m_reading = true;
    return 0;
}

int MemoryLutFlash::readBlock(uint32_t address, uint8_t out[64])
{
    // The block size is subtracted from the constant and not added to address, where the sum could
    // wrap.
    if (count() || !m_reading || address > kLutFlashSize - kLutFlashBlock)
        return 1;
    memcpy(out, contents.constData() + address, kLutFlashBlock);
    return 0;
}

int MemoryLutFlash::endRead()
{
    const int rc = count();
    m_reading = false;
    return rc;
}
