/*
 * Keeps the LUT presets in memory together with the directory entries and header block that
 * describe them in flash, and converts between the two forms. For a write, setVideoProcessorSize
 * fixes where data may begin, addPreset places each preset at nextFree, and serialise turns the
 * lists into byte arrays. For a read, loadFromDevice rebuilds both lists from those arrays, after
 * which updateNextFreeFromEntries lets further presets be added. Entry i describes preset i, so
 * both lists must grow in step.
 */
#include "lutpresetstore.h"

#include <QSettings>

#include <algorithm>
#include <cstring>

namespace {

void putBe32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t getBe32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

uint32_t advance(uint32_t size)
{
    // Always leaves at least one byte after the data: 19652 bytes take 19712, and exactly 256 take
    // 512. The result is a multiple of 256, so presets stay aligned.
    return (size & ~0xFFu) + 256;
}

} // namespace

void LutPresetStore::reset()
{
    // The header and lutSize survive a reset; only the presets and their placement go.
    entries.clear();
    presets.clear();
    directory.clear();
    data.clear();
    // A data base below block 50 or above the directory is replaced; the member's initial 0x300000
    // is such a value.
    if (dataBase < 0x320000 || dataBase > kLutDirectoryAddress)
        dataBase = 0x320000;
    nextFree = dataBase; // nothing is placed any more

}

void LutPresetStore::setVideoProcessorSize(int bytes)
{
    const uint32_t size = bytes > 0 ? uint32_t(bytes) : 0;
    // Rounds up to whole 64 KiB blocks: 0x320001 bytes need 51 blocks, so the data starts at
    // 0x330000.
    uint32_t blocks = (size + 0xFFFF) / 0x10000;
    if (blocks < 50)
        blocks = 50;
    dataBase = (blocks << 16) & 0xFF0000;
    // Placement starts over without touching existing entries, so call this before adding presets.
    nextFree = dataBase;
    buildHeader();
}

void LutPresetStore::buildHeader()
{
    // Built in a plain array: GCC cannot see the size of a QByteArray's
    // buffer and warns about the checksum write at its end.
    uint8_t p[kLutHeaderSize];
    // Bytes not set below stay 0xFF and count in the checksum.
    std::memset(p, 0xFF, sizeof p);
    const uint32_t blocks = dataBase >> 16;
    p[0] = 0xAA;
    p[1] = 0x01;
    p[2] = 0x00;
    p[3] = 0x7F;
    p[4] = 0x00;
    p[5] = uint8_t(blocks);
    // The 64 KiB blocks from the data base to the end of the 8 MiB flash: 128 - 50 = 78.
    const uint16_t left = uint16_t(128 - int(uint8_t(blocks)));
    p[6] = uint8_t(left >> 8);
    p[7] = uint8_t(left);
    putBe32(p + 252, byteSum(p, 252));
    header = QByteArray(reinterpret_cast<const char *>(p), kLutHeaderSize);
}

void LutPresetStore::setLutSize(int reported)
{
    lutSize = (reported >= 1 && reported <= 64) ? uint8_t(reported) : uint8_t(17);
}

void LutPresetStore::makeEntry(LutDirEntry &entry, const Preset3DLUTStruct &preset)
{
    entry.magic = 0xA5;
    entry.type = 1;
    // Must be taken before nextFree moves past this preset.
    entry.offset = nextFree - dataBase;
    nextFree += advance(entry.size);
    const int length = int(std::min<uint32_t>(entry.size, uint32_t(preset.data.size())));
    entry.dataChecksum = byteSum(reinterpret_cast<const uint8_t *>(preset.data.constData()), length);
    fillEntry(preset, entry);
    // Comes last because it sums all the other fields.
    entry.entryChecksum = entryChecksum(entry);
}

void LutPresetStore::fillEntry(const Preset3DLUTStruct &preset, LutDirEntry &entry)
{
    memset(entry.name, 0, sizeof entry.name);
    const QByteArray utf8 = preset.name.toUtf8();
    // A name of 16 bytes or more fills the field and leaves no terminating zero.
    memcpy(entry.name, utf8.constData(), size_t(std::min(utf8.size(), 16)));
    entry.sourceSize = preset.sourceSize;
    entry.deviceSize = preset.deviceSize;
    entry.slot = preset.slot;
    memset(entry.filler, 0xFF, sizeof entry.filler);
}

QByteArray LutPresetStore::entryBytes(const LutDirEntry &entry)
{
    // Packed field by field, big-endian, since the struct in memory has padding and the host's
    // byte order.
    uint8_t p[kLutDirEntrySize];
    p[0] = entry.magic;
    p[1] = entry.type;
    putBe32(p + 2, entry.offset);
    putBe32(p + 6, entry.size);
    putBe32(p + 10, entry.dataChecksum);
    memcpy(p + 14, entry.name, 16);
    p[30] = entry.sourceSize;
    p[31] = entry.deviceSize;
    p[32] = entry.slot;
    memcpy(p + 33, entry.filler, 27);
    putBe32(p + 60, entry.entryChecksum);
    return QByteArray(reinterpret_cast<const char *>(p), kLutDirEntrySize);
}

uint32_t LutPresetStore::entryChecksum(const LutDirEntry &entry)
{
    const QByteArray bytes = entryBytes(entry);
    // Leaves out bytes 60-63, so the stored checksum does not affect the result and an entry read
    // back can be compared with it.
    return byteSum(reinterpret_cast<const uint8_t *>(bytes.constData()), 60);
}

LutDirEntry LutPresetStore::entryFromBytes(const uint8_t *p)
{
    LutDirEntry e;
    e.magic = p[0];
    e.type = p[1];
    e.offset = getBe32(p + 2);
    e.size = getBe32(p + 6);
    e.dataChecksum = getBe32(p + 10);
    memcpy(e.name, p + 14, 16);
    e.sourceSize = p[30];
    e.deviceSize = p[31];
    e.slot = p[32];
    memcpy(e.filler, p + 33, 27);
    e.entryChecksum = getBe32(p + 60);
    return e;
}

void LutPresetStore::serialise()
{
    directory.clear();
    data.clear();
    for (const LutDirEntry &e : entries)
        directory.append(entryBytes(e));
    // Data is joined without the gaps it has in flash; rebuildPresets relies on this.
    for (int i = 0; i < presets.size() && i < entries.size(); ++i)
        data.append(presets[i].data.left(int(std::min<uint32_t>(entries[i].size, kLutPresetDataSize))));
}

void LutPresetStore::parseDirectory()
{
    entries.clear();
    const auto *p = reinterpret_cast<const uint8_t *>(directory.constData());
    // Erased flash reads 0xFF, so the first unused entry ends the list. Checksums are not compared
    // here.
    for (int at = 0; at + kLutDirEntrySize <= directory.size() && p[at] == 0xA5; at += kLutDirEntrySize)
        entries.append(entryFromBytes(p + at));
}

void LutPresetStore::rebuildPresets()
{
    presets.clear();
    int at = 0;
    for (const LutDirEntry &e : entries) {
        Preset3DLUTStruct preset;
        preset.name = QString::fromLatin1(reinterpret_cast<const char *>(e.name), 16);
        preset.sourceSize = e.sourceSize;
        preset.deviceSize = e.deviceSize;
        preset.slot = e.slot;
        // Never more than the preset's area, nor more than was read.
        const int wanted = int(std::min<uint32_t>(e.size, kLutPresetDataSize));
        // With too little data the rest of the preset keeps its initial zeros.
        const int length = std::max(0, std::min(wanted, data.size() - at));
        memcpy(preset.data.data(), data.constData() + at, size_t(length));
        at += length;
        presets.append(preset);
    }
}

void LutPresetStore::loadFromDevice()
{
    parseDirectory();
    rebuildPresets();
}

void LutPresetStore::updateNextFreeFromEntries()
{
    // Looks only at the last entry, so entries must be in ascending offset order. Offset 0 and
    // size 19652 on base 0x320000 give 0x324D00.
    nextFree = entries.isEmpty() ? dataBase : dataBase + entries.last().offset + advance(entries.last().size);
}

bool LutPresetStore::addPreset(const QString &filePath, const QString &name, uint8_t sourceSize,
                               const uint8_t *lut, int byteCount)
{
    // Also keeps the copy below within the preset's fixed data area.
    if (presets.size() >= kLutMaxPresets || byteCount < 0 || byteCount > kLutPresetDataSize)
        return false;
    Preset3DLUTStruct preset;
    preset.filePath = filePath;
    preset.name = name;
    preset.sourceSize = sourceSize;
    preset.deviceSize = lutSize;
    preset.slot = uint8_t(presets.size());
    memcpy(preset.data.data(), lut, size_t(byteCount));
    LutDirEntry entry;
    entry.size = uint32_t(byteCount);
    makeEntry(entry, preset);
    presets.append(preset);
    entries.append(entry);
    return true;
}

uint32_t LutPresetStore::byteSum(const uint8_t *buffer, int length)
{
    // Cannot overflow for a preset: 490000 bytes of 255 add up to 124950000.
    uint32_t sum = 0;
    for (int i = 0; i < length; ++i)
        sum += buffer[i];
    return sum;
}

uint32_t LutPresetStore::byteSum(const QByteArray &buffer)
{
    return byteSum(reinterpret_cast<const uint8_t *>(buffer.constData()), buffer.size());
}

QString LutPresetStore::typeName(const LutDirEntry &entry)
{
    return entry.type == 1 ? QStringLiteral("3D LUT") : QStringLiteral("UNKNOWN");
}

void LutPresetStore::storeVideoProcessorSize(int bytes)
{
    QSettings settings(QStringLiteral("Norvane"), QStringLiteral("KiteManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QStringLiteral("FPGAFirmwareSize"), bytes);
}

int LutPresetStore::readVideoProcessorSize()
{
    QSettings settings(QStringLiteral("Norvane"), QStringLiteral("KiteManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    // Nothing stored gives 0, which setVideoProcessorSize turns into its minimum of 50 blocks.
    return settings.value(QStringLiteral("FPGAFirmwareSize"), 0).toInt();
}

uint32_t lutHeaderDataBase(const QByteArray &header)
{
    if (header.size() < 6)
        return 0;
    // Bytes 0x00 0x32 give 0x320000. An erased header gives 0xFFFF0000, which reset() replaces if
    // it is set as the data base.
    return ((uint32_t(uint8_t(header[4])) << 8) + uint8_t(header[5])) << 16;
}
