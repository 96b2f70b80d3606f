// Intel HEX from files and packages: the record reader and the whole-image
// check shared by the library and the manager, the library's line sender,
// and what the manager gives the DFU tool for a controller image.  A text
// that passes the image check must read as records line by line; what the
// DFU tool is given must read back as records, with an end record and
// nothing outside the controller's flash, and a raw image converted for it
// must read back to the same bytes.
#include "dfutool.h"
#include "kite_hex.h"
#include "nv_kite.h"

#include <QByteArray>
#include <QList>

#include <cstring>
#include <map>
#include <string>

namespace {

// The controller's flash, as far as the DFU tool may write.
constexpr uint64_t ControllerFlashEnd = 0x22000;

// The bytes a HEX text puts where (linear and segment addresses), read with
// the shared record reader; false unless every line is a good record and an
// end record comes.
bool readBack(const QByteArray &text, std::map<uint64_t, uint8_t> *image)
{
    uint64_t base = 0;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        kite_hex_record rec;
        if (kite_hex_read_record(line.constData(), size_t(line.size()), &rec) != KITE_HEX_OK || !rec.checksum_ok)
            return false;
        if (rec.type == KITE_HEX_EXTENDED && rec.count == 2)
            base = uint64_t(rec.data[0]) << 24 | uint64_t(rec.data[1]) << 16;
        if (rec.type == KITE_HEX_SEGMENT && rec.count == 2)
            base = (uint64_t(rec.data[0]) << 8 | rec.data[1]) << 4;
        if (rec.type == KITE_HEX_DATA)
            for (int i = 0; i < rec.count; ++i)
                (*image)[base + rec.address + uint64_t(i)] = rec.data[i];
        if (rec.type == KITE_HEX_END)
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    kite_hex_record rec;
    kite_hex_read_record(text.c_str(), text.size(), &rec);
    kite_hex_check check;
    if (kite_hex_check_image(text.c_str(), text.size(), &check) == 0) {
        if (check.reason || check.records == 0 || check.length > size)
            __builtin_trap();
        size_t at = 0;
        while (at < check.length) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty() && line.find_first_not_of(" \t") != std::string::npos &&
                (kite_hex_read_record(line.c_str(), line.size(), &rec) != KITE_HEX_OK || !rec.checksum_ok))
                __builtin_trap();
            at = end + 1;
        }
    } else if (!check.reason) {
        __builtin_trap();
    }
    // The library's sender parses before it sends: without a device it
    // must refuse or end, never read past the line.
    nv_kite_t kite;
    std::memset(&kite, 0, sizeof kite);
    nv_kite_send_app_line(&kite, text.c_str());

    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const DfuToolInput input = dfuToolInput(bytes);
    if (input.hex.isEmpty() == input.error.isEmpty())
        __builtin_trap();
    if (!input.hex.isEmpty()) {
        std::map<uint64_t, uint8_t> image;
        if (!readBack(input.hex, &image) || image.empty() || image.rbegin()->first >= ControllerFlashEnd)
            __builtin_trap();
        // A raw image is converted byte for byte.
        const QByteArray converted = intelHexFromBinary(bytes);
        if (input.hex == converted) {
            if (image.size() != size)
                __builtin_trap();
            for (size_t i = 0; i < size; ++i)
                if (image[uint64_t(i)] != data[i])
                    __builtin_trap();
        }
    }
    return 0;
}
