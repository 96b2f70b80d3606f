// LUT files of every format; the first byte picks the format, the second
// the device size, the rest is the file.
#include "lutreader.h"

#include <QString>
#include <cstdio>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const formats[] = {"dat", "3dl", "cube", "lut", "m3d", "mga"};
    static const QString base = QStringLiteral("/tmp/kite-fuzz-lut-%1.").arg(getpid());
    const QString path = base + QLatin1String(formats[data[0] % 6]);
    FILE *f = fopen(path.toUtf8().constData(), "wb");
    if (!f)
        return 0;
    fwrite(data + 2, 1, size - 2, f);
    fclose(f);

    const uint8_t h = uint8_t(data[1] % 52); // a few sizes that must be refused
    std::vector<uint8_t> out(kLutOutputCapacity + 1, 0xA5);
    uint8_t n = 0;
    int bytes = 0;
    const bool ok = loadLutFile(path, h, n, bytes, out.data(), [](const QString &) {});
    if (ok && (bytes != int(h) * h * h * 4 || n < 2 || n > 129 || out[kLutOutputCapacity] != 0xA5))
        __builtin_trap();
    if (!ok && h < 50 && bytes != 0)
        __builtin_trap();
    remove(path.toUtf8().constData());
    return 0;
}
