#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>
#include <cstdint>

constexpr int kLutPresetDataSize = 490000;
constexpr int kLutMaxPresets = 16;
constexpr int kLutDirEntrySize = 64;
constexpr uint32_t kLutDirectoryAddress = 0x7F0000;
constexpr uint32_t kLutHeaderAddress = 0x7FFF00;
constexpr int kLutHeaderSize = 256;
constexpr uint32_t kLutFlashSize = 0x800000;

// One LUT preset.
struct Preset3DLUTStruct
{
    QString filePath;
    QString name;
    uint8_t sourceSize = 0;
    uint8_t deviceSize = 0;
    uint8_t slot = 0;
    QByteArray data = QByteArray(kLutPresetDataSize, '\0'); // packed LUT words
};

// A directory entry in memory; entryBytes() gives the device form.
struct LutDirEntry
{
    uint8_t magic = 0;
    uint8_t type = 0;
    uint32_t offset = 0;        // relative to the data base
    uint32_t size = 0;          // data bytes
    uint32_t dataChecksum = 0;  // sum of the data bytes
    uint8_t name[16] = {};      // UTF-8, zero-padded
    uint8_t sourceSize = 0;
    uint8_t deviceSize = 0;
    uint8_t slot = 0;
    uint8_t filler[27] = {};
    uint32_t entryChecksum = 0; // sum of device bytes 0-59
};

// The window's LUT presets with the flash directory, header and placement.
class LutPresetStore
{
public:
    uint32_t dataBase = 0x300000;
    uint32_t nextFree = 0x300000;
    uint8_t lutSize = 17;
    QByteArray header;
    QByteArray directory;
    QByteArray data;
    QVector<Preset3DLUTStruct> presets;
    QVector<LutDirEntry> entries;

    void reset();
    // Data base and next-free address from the video processor image size.
    void setVideoProcessorSize(int bytes);
    void buildHeader();
    // A reported size outside 1..64 falls back to 17.
    void setLutSize(int reported);

    // With entry.size set by the caller: completes the entry and allocates
    // its data in flash.
    void makeEntry(LutDirEntry &entry, const Preset3DLUTStruct &preset);
    static void fillEntry(const Preset3DLUTStruct &preset, LutDirEntry &entry);
    static QByteArray entryBytes(const LutDirEntry &entry);
    static uint32_t entryChecksum(const LutDirEntry &entry);
    static LutDirEntry entryFromBytes(const uint8_t *bytes);

    void serialise();
    void parseDirectory();
    void rebuildPresets();
    void loadFromDevice();
    // Next-free address after the presets read from a device.
    void updateNextFreeFromEntries();

    // Adds a preset made from packed LUT bytes; false when the directory is full.
    bool addPreset(const QString &filePath, const QString &name, uint8_t sourceSize, const uint8_t *lut,
                   int byteCount);

    static uint32_t byteSum(const uint8_t *buffer, int length);
    static uint32_t byteSum(const QByteArray &buffer);
    static QString typeName(const LutDirEntry &entry);

    static void storeVideoProcessorSize(int bytes);
    static int readVideoProcessorSize();
};

// Data base of the flash header (bytes 4-5, in 64 KiB blocks).
uint32_t lutHeaderDataBase(const QByteArray &header);
