#pragma once

#include <QByteArray>
#include <cstdint>

class LutPresetStore;

// Access to the receiver's 8 MiB LUT flash, one call per device command.
// Every call returns 0 on success and the command's failure code otherwise.
class LutFlashAccess
{
public:
    virtual ~LutFlashAccess() = default;

    // Opens a flash write; the device erases from the data base on.
    virtual int beginWrite(uint32_t dataBase) = 0;
    // Starts a region at a flash address; data calls continue from there.
    virtual int writeRegion(uint32_t address) = 0;
    // Appends at most kLutFlashChunk bytes to the current region.
    virtual int writeData(const uint8_t *data, int length) = 0;
    // Closes a write; also sent after a failure.
    virtual int endWrite() = 0;

    virtual int beginRead() = 0;
    // Reads the 64-byte block at address into out.
    virtual int readBlock(uint32_t address, uint8_t out[64]) = 0;
    // Closes a read; also sent after a failure.
    virtual int endRead() = 0;
};

constexpr int kLutFlashChunk = 121;
constexpr int kLutFlashBlock = 64;

// Length that is sent of a buffer: trailing 256-byte blocks that hold only
// 0xFF are dropped, unless every block does (then all of it is sent).
int flashTrimmedLength(const uint8_t *data, int length);

// Writes header, directory and preset data of the store; 0 or the first
// failure. A store whose data would reach the directory is refused with 1
// before any command is sent.
int writeLutPresets(LutFlashAccess &flash, const LutPresetStore &store);

// Reads header, directory and data into the store (which the caller resets
// first). 0 success, -1 no header, -2 header checksum, -3 directory or data
// checksum (or an entry whose data cannot be in the flash), -4 read failure.
int readLutPresets(LutFlashAccess &flash, LutPresetStore &store);

// An erased 8 MiB flash in memory that takes the same calls as the device.
class MemoryLutFlash : public LutFlashAccess
{
public:
    MemoryLutFlash();

    int beginWrite(uint32_t dataBase) override;
    int writeRegion(uint32_t address) override;
    int writeData(const uint8_t *data, int length) override;
    int endWrite() override;
    int beginRead() override;
    int readBlock(uint32_t address, uint8_t out[64]) override;
    int endRead() override;

    QByteArray contents;
    // Fails the command with this number (counting every call from 1), 0: never.
    int failAtCall = 0;
    int calls = 0;
    int largestChunk = 0;

private:
    int count();
    bool m_writing = false;
    bool m_reading = false;
    uint32_t m_cursor = 0;
};
