// Controller flash through the external dfu-programmer, started three
// times (erase, flash, start).  Arguments go as a list, never through a
// shell.
#include "dfutool.h"

#include "kite_clock.h"
#include "logsink.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace {

#ifdef Q_OS_WIN
const char DfuToolName[] = "dfu-programmer.exe";
#else
const char DfuToolName[] = "dfu-programmer";
#endif

const char DfuTarget[] = "atxmega128a4u";

// Application and boot sections of the ATxmega128A4U: 128 KiB + 8 KiB.
const uint32_t ControllerFlashEnd = 0x22000;

// Takes both letter cases; -1 marks any other character, so the record parser can refuse the line
// instead of reading it as a digit.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decides between the two kinds of image: a single byte outside this set makes dfuToolInput()
// convert the image as binary. Ctrl-Z (0x1A) counts as text so that a file ending in one still
// reaches hexTextInput(), which deals with it.
bool isTextByte(uint8_t b)
{
    return b == '\t' || b == '\n' || b == '\r' || b == 0x1A || (b >= 0x20 && b < 0x7F);
}

// Writes one record: colon, byte count, 16-bit address, type, data, checksum. Type 4 with the data
// 00 01 gives ":020000040001F9": the bytes add up to 7, and 0x100 - 7 is 0xF9.
void appendRecord(QByteArray &out, uint8_t type, uint16_t address, const uint8_t *data, int length)
{
    static const char digits[] = "0123456789ABCDEF";
    uint8_t sum = 0;
    auto put = [&](uint8_t byte) {
        out.append(digits[byte >> 4]);
        out.append(digits[byte & 0xF]);
        sum = uint8_t(sum + byte);
    };
    out.append(':');
    put(uint8_t(length));
    put(uint8_t(address >> 8));
    put(uint8_t(address & 0xFF));
    put(type);
    for (int i = 0; i < length; ++i)
        put(data[i]);
    // The argument is worked out before put() adds to the sum. A sum of 0 gives 0x100, which the
    // cast turns into the correct checksum 0.
    put(uint8_t(0x100 - sum));
    out.append('\n');
}

DfuToolInput refused(const QString &why)
{
    return {QByteArray(), why};
}

// Checks every record and rebuilds the text from the trimmed, non-empty lines. The copy taken by
// value is edited in place; the caller's image stays as it was.
DfuToolInput hexTextInput(QByteArray text)
{
    if (text.startsWith("\xEF\xBB\xBF"))
        text.remove(0, 3);
    // A Ctrl-Z ends some DOS-era texts; only as the last thing is it harmless.
    const int ctrlZ = text.indexOf('\x1A');
    if (ctrlZ >= 0) {
        if (!text.mid(ctrlZ + 1).trimmed().isEmpty())
            return refused(QStringLiteral("a Ctrl-Z before the end of the text"));
        text.truncate(ctrlZ);
    }
    // The pairs go first: replacing lone CRs first would turn each CRLF into two line ends and
    // double the line numbers in the error messages.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');

    QByteArray out;
    uint32_t base = 0;
    int dataRecords = 0;
    bool ended = false;
    int number = 0;
    for (const QByteArray &raw : text.split('\n')) {
        // Blank lines are counted too, so the number in a message matches what a text editor
        // shows.
        ++number;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QString at = QStringLiteral("line %1: ").arg(number);
        if (ended)
            return refused(at + QStringLiteral("a record after the end-of-file record"));
        if (line[0] != ':')
            return refused(at + QStringLiteral("not an Intel HEX record"));
        // The shortest record is the colon and five bytes, 11 characters, as in ":00000001FF". The
        // even digit count also keeps line[i + 1] below in range.
        if ((line.size() - 1) % 2 != 0 || line.size() < 11)
            return refused(at + QStringLiteral("a record of odd or too short length"));
        QByteArray bytes;
        uint8_t sum = 0;
        for (int i = 1; i < line.size(); i += 2) {
            const int hi = hexValue(line[i]), lo = hexValue(line[i + 1]);
            if (hi < 0 || lo < 0)
                return refused(at + QStringLiteral("a character that is not a hexadecimal digit"));
            bytes.append(char(hi * 16 + lo));
            sum = uint8_t(sum + hi * 16 + lo);
        }
        const int count = uint8_t(bytes[0]);
        // Five bytes surround the data: count, two of address, type and checksum. Past this check,
        // data[0] to data[count - 1] lie inside the record.
        if (count + 5 != bytes.size())
            return refused(at + QStringLiteral("the byte count does not match the record"));
        // The sum includes the checksum byte, so a good record comes to 0 modulo 256: 0x01 + 0xFF
        // for the end-of-file record.
        if (sum != 0)
            return refused(at + QStringLiteral("bad record checksum"));
        const uint32_t address = uint32_t(uint8_t(bytes[1])) << 8 | uint8_t(bytes[2]);
        const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes.constData()) + 4;
        switch (uint8_t(bytes[3])) {
        // The end is exclusive: with base 0x20000, 16 bytes at 0x1FF0 end exactly at 0x22000 and
        // pass; at 0x1FF1 they are refused.
        case 0x00:
            // 64 bits: a record near 4 GiB must not wrap back into the flash.
            if (uint64_t(base) + address + uint32_t(count) > ControllerFlashEnd)
                return refused(at + QStringLiteral("data beyond the controller's flash"));
            ++dataRecords;
            break;
        case 0x01:
            if (count != 0)
                return refused(at + QStringLiteral("an end-of-file record with data"));
            ended = true;
            break;
        case 0x02:
            if (count != 2)
                return refused(at + QStringLiteral("a segment address record of wrong length"));
            // A segment counts in 16-byte units: 0x1000 gives base 0x10000. The new base replaces
            // the former one and holds until the next address record.
            base = (uint32_t(data[0]) << 8 | data[1]) << 4;
            break;
        case 0x04:
            if (count != 2)
                return refused(at + QStringLiteral("a linear address record of wrong length"));
            // These are the upper 16 address bits: 0x0002 gives base 0x20000.
            base = (uint32_t(data[0]) << 8 | data[1]) << 16;
            break;
        // Start addresses carry no flash data, so only their length is checked; they are passed on
        // and leave the base alone.
        case 0x03:
        case 0x05:
            if (count != 4)
                return refused(at + QStringLiteral("a start address record of wrong length"));
            break;
        default:
            return refused(at + QStringLiteral("an unknown record type"));
        }
        out += line;
        out += '\n';
    }
    // Without this a file cut off between two records would pass, as each remaining line is good
    // in itself.
    if (!ended)
        return refused(QStringLiteral("no end-of-file record"));
    if (dataRecords == 0)
        return refused(QStringLiteral("no data records"));
    return {out, QString()};
}

// Exit code of one run; a run that could not start, crashed or did not end
// in time counts as failed rather than as exit code 0.
int runTool(QProcess &process, const QString &tool, const QStringList &arguments)
{
    process.start(tool, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(30000))
        return -1;
    // The tool gets end-of-file on its input, so it cannot sit waiting for an answer nobody will
    // type.
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(30000);
    const QByteArray output = process.readAll();
    if (!output.isEmpty())
        qDebug().noquote() << "dfu-programmer:" << QString::fromLocal8Bit(output).trimmed();
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    // After a crash the exit code means nothing, so it is not looked at.
    if (process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

}  // namespace

// Offset 0 of the image becomes flash address 0. An image of 20 bytes gives a 16-byte record at
// 0x0000, a 4-byte one at 0x0010 and the end-of-file record.
QByteArray intelHexFromBinary(const QByteArray &image)
{
    QByteArray out;
    const auto *data = reinterpret_cast<const uint8_t *>(image.constData());
    uint32_t upper = 0;
    for (int offset = 0; offset < image.size(); offset += 16) {
        // A record address has only 16 bits, so each new 64 KiB block is announced first. 16
        // divides 64 KiB, so no data record straddles a boundary.
        if ((uint32_t(offset) >> 16) != upper) {
            upper = uint32_t(offset) >> 16;
            const uint8_t ext[2] = {uint8_t(upper >> 8), uint8_t(upper & 0xFF)};
            appendRecord(out, 0x04, 0, ext, 2);
        }
        const int length = qMin(16, image.size() - offset);
        appendRecord(out, 0x00, uint16_t(offset & 0xFFFF), data + offset, length);
    }
    appendRecord(out, 0x01, 0, nullptr, 0);
    return out;
}

DfuToolInput dfuToolInput(const QByteArray &image)
{
    if (image.isEmpty())
        return refused(QStringLiteral("empty image"));
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.constData());
    // The byte-order mark lies outside the text range and would make a HEX text look binary.
    const int start = image.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    bool text = true;
    for (int i = start; i < image.size() && text; ++i)
        text = isTextByte(bytes[i]);
    if (text)
        return hexTextInput(image);
    // Only raw images are measured by size; a HEX text is more than twice as long as its data and
    // is checked by address instead.
    if (uint32_t(image.size()) > ControllerFlashEnd)
        return refused(QStringLiteral("larger than the controller's flash"));
    return {intelHexFromBinary(image), QString()};
}

QString DfuTool::utilsDir() const
{
    if (!m_utilsDir.isEmpty())
        return m_utilsDir;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/utils");
}

// Used by the next flash run: bus 3 and address 7 name the target "atxmega128a4u:3,7".
void DfuTool::setTarget(int bus, int address)
{
    m_bus = bus;
    m_address = address;
}

int DfuTool::flashControllerWithDfuTool(const QString &imagePath)
{
    const QString dir = utilsDir();
    const QString tool = QDir::toNativeSeparators(QDir(dir).absoluteFilePath(QLatin1String(DfuToolName)));
    qDebug().noquote() << "utils path=" + dir;
    qDebug().noquote() << "dfu-programmer absolute file location=" + tool;

    if (!QFileInfo(tool).isFile()) {
        m_log.log(QStringLiteral("dfup_dir does not exist\ndfup_abs_filename="));
        m_log.log(tool);
        m_log.log(QStringLiteral("\n"));
        return 1;
    }

    // One object serves the three runs, one after the other. Merged channels put the tool's error
    // output into the debug log with the rest.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // With two bootloaders on the bus the tool would take whichever it
    // finds first: name the unit's.
    const QString target = m_bus > 0 ? QStringLiteral("%1:%2,%3").arg(QLatin1String(DfuTarget)).arg(m_bus).arg(m_address)
                                     : QLatin1String(DfuTarget);

    m_log.log(QStringLiteral("Erasing Controller\n"));
    // The -1 of a run that failed to start or timed out stops here as well, before anything is
    // written.
    if (runTool(process, tool, {target, QStringLiteral("erase")}) != 0)
        return 1;

    m_log.log(QStringLiteral("Flashing Controller\n"));
    if (runTool(process, tool, {target, QStringLiteral("flash"), QStringLiteral("--suppress-bootloader-mem"), imagePath})
        != 0) {
        qDebug() << "Upgrade Failed!";
        return 1;
    }

    kite_clock_sleep_ms(1000);

    m_log.log(QStringLiteral("Starting Controller\n"));
    // The exit code is not used: the result rests on erase and flash, which have both succeeded by
    // now.
    runTool(process, tool, {target, QStringLiteral("start")});
    return 0;
}
