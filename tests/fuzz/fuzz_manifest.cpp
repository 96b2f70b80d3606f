// Manifests inside packages: any JSON, of any shape.
#include "firmwareinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray manifest(reinterpret_cast<const char *>(data), int(size));
    FirmwareInfo info;
    // Each entry holds one byte, and the last has an empty name, so a manifest can be matched
    // against named and nameless files alike.
    for (const char *name : {"xm.bin", "fp.bin", "ap.bin", "loader.txt", ""}) {
        PackageEntry e;
        e.name = QString::fromLatin1(name);
        e.data = "x";
        info.entries.append(e);
    }
    info.parsePackageManifest(manifest);
    for (const ModelSupport &s : info.supportList) {
        if (supportText(s).isEmpty())
            __builtin_trap();
        info.isDeviceSupported(s.modelId, s.firstRevision);
    }
    // The model and revision reuse the manifest's own first bytes. A text starting with '{' (123)
    // gives 1231 + 123 % 64 = 1290, and shorter inputs fall back to fixed values.
    const int model = size > 2 ? 1231 + data[0] % 64 : 1231;
    const uint8_t revision = size > 1 ? data[1] : 0;
    info.planComponents(manifest, model, revision);
    info.planComponents(manifest, -1, 255);
    for (int mode = 0; mode < 4; ++mode)
        info.automaticSelection(mode);
    return 0;
}
