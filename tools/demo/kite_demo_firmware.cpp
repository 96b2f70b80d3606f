// Writes the component files of the demo package: images the emulated
// devices accept, each naming the version it installs (the emulator reads
// "KEMU-VERSION a.b.c" from an image it has taken), versions above the
// emulated devices' own, and the manifest that serves the emulated models.
//   kite_demo_firmware OUTPUT_FOLDER
#include <QByteArray>
#include <QDir>
#include <QSaveFile>
#include <QTextStream>

#include <cstdint>

namespace {

QByteArray patterned(int size, int seed)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed) % 251);
    return data;
}

QByteArray withVersion(QByteArray data, const QByteArray &version)
{
    const QByteArray marker = "KEMU-VERSION " + version + "\n";
    data.replace(8, marker.size(), marker);
    return data;
}

QByteArray hexRecord(int type, uint16_t address, const QByteArray &data)
{
    uint8_t sum = uint8_t(data.size() + (address >> 8) + (address & 0xFF) + type);
    QByteArray line = ":" + QByteArray::number(data.size(), 16).rightJustified(2, '0')
        + QByteArray::number(address, 16).rightJustified(4, '0') + QByteArray::number(type, 16).rightJustified(2, '0');
    for (char c : data) {
        line += QByteArray::number(uint8_t(c), 16).rightJustified(2, '0');
        sum = uint8_t(sum + uint8_t(c));
    }
    line += QByteArray::number(uint8_t(0x100 - sum), 16).rightJustified(2, '0');
    return line.toUpper() + "\n";
}

// The radio application: Intel HEX from 0x08010000 in 16-byte records.
QByteArray radioApplication()
{
    const QByteArray data = withVersion(patterned(4096, 7), "1.0.4");
    QByteArray text = hexRecord(4, 0, QByteArray("\x08\x01", 2));
    for (int at = 0; at < data.size(); at += 16)
        text += hexRecord(0, uint16_t(at), data.mid(at, 16));
    return text + hexRecord(1, 0, QByteArray());
}

// The radio firmware container: the transmitter's and the receiver's image
// and the daemon, each after a 33-byte header whose descriptor holds its
// length (little-endian, at bytes 25 to 28).
QByteArray radioContainer()
{
    auto section = [](const QByteArray &body, int seed) {
        QByteArray header = patterned(33, seed);
        const uint32_t n = uint32_t(body.size());
        for (int i = 0; i < 4; ++i)
            header[25 + i] = char(n >> (8 * i));
        return header + body;
    };
    return section(withVersion(patterned(6000, 1), "2.2.0.1"), 11)
        + section(withVersion(patterned(5000, 2), "2.2.0.1"), 12) + section(patterned(2000, 3), 13);
}

const char Manifest[] = R"json({
  "packagetype": "upgrade",
  "packageversion": "1.0.7 (demo)",
  "packagedescription": "<b>Demo package</b> for the emulated devices: controller 1.7, video processor 2.3.0, Radio 1 1.0.4, Radio 2 2.2.0.1 and a storage script.",
  "1231,1232,1234,1263,1264,1268,1269,1289,1290,1291,914,915": {
    "@-Z": {
      "xmega": {"version": "1.7", "filename": "controller.bin"},
      "fpga": {"version": "2.3.0", "filename": "videoprocessor.bin"},
      "amimonapp": {"version": "1.0.4", "filename": "radio1.hex"},
      "amimonappupgradestorage": {"filename": "radio1-loader.txt"},
      "amimonmac": {"version": "2.2.0.1", "filename": "radio2.alf"},
      "amimonstorage": {"version": "1", "filename": "storage.txt"}
    }
  },
  "611,612,613,614,621,623,624,631,633,634": {
    "@-Z": {
      "amimonapp": {"version": "1.0.4", "filename": "radio1.hex"},
      "amimonappupgradestorage": {"filename": "radio1-loader.txt"},
      "amimonmac": {"version": "2.2.0.1", "filename": "radio2.alf"},
      "amimonstorage": {"version": "1", "filename": "storage.txt"}
    }
  }
}
)json";

}  // namespace

int main(int argc, char **argv)
{
    QTextStream err(stderr);
    if (argc != 2) {
        err << "usage: kite_demo_firmware OUTPUT_FOLDER\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path())) {
        err << "kite_demo_firmware: cannot create " << out.path() << '\n';
        return 1;
    }
    const QList<QPair<QString, QByteArray>> files = {
        {"packageinfo.json", QByteArray(Manifest)},
        {"controller.bin", withVersion(patterned(12000, 4), "1.7")},
        // Blank blocks at the end: the writer leaves them out.
        {"videoprocessor.bin", withVersion(patterned(200000, 5), "2.3.0") + QByteArray(4096, char(0xFF))},
        {"radio1.hex", radioApplication()},
        {"radio1-loader.txt", "storageread=11\nupgradeapp=\nstoragewriteback=11\n"},
        {"radio2.alf", radioContainer()},
        {"storage.txt", "[storage]\n; the radio's parameters for the demo\nstorageread=10\namimonrestore=\n"
                        "storagewriteback=10\n300=1,2,3\n"},
    };
    for (const auto &file : files) {
        QSaveFile f(out.filePath(file.first));
        if (!f.open(QIODevice::WriteOnly) || f.write(file.second) != file.second.size() || !f.commit()) {
            err << "kite_demo_firmware: cannot write " << f.fileName() << '\n';
            return 1;
        }
    }
    return 0;
}
