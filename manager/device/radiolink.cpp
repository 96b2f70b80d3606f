/*
 * Reads and writes the radio's parameters, names, storage and versions, and writes its two
 * firmware images. Public operations such as paramRead() run a kite_ method inside bracketed(),
 * which switches the pass-through on and off around it when the radio sits behind the API device,
 * and otherwise calls it directly. The kite_ methods build a payload, usually drain stale input,
 * send the command and wait for the answer with the matching code. They leave the pass-through
 * alone, so the caller must have switched it on already. m_side and m_extendedAddress carry state
 * between calls: the side last reported and the address base of the hex lines being sent.
 */
#include "radiolink.h"
#include "upgradescript.h"

#include "apicommands.h"
#include "devicelink.h"
#include "kite_clock.h"
#include "kite_hex.h"
#include "logsink.h"
#include "nv_kite.h"  // the two boot agents, built into the manager as well

#include <QDebug>

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>

using namespace kite::radio;

namespace {

constexpr uint8_t CmdParameter = 0x03;
constexpr uint8_t CmdNameWrite = 0x1C;
constexpr uint8_t CmdRegisterRead = 0x1D;
constexpr uint8_t CmdIrKey = 0x20;
constexpr uint8_t CmdSide = 0x7A;
constexpr uint8_t CmdMacStart = 0x7B;
constexpr uint8_t CmdStorageRestore = 0x8A;
constexpr uint8_t CmdStorageSet = 0x8B;
constexpr uint8_t CmdBootLoaderConfig = 0x8D;
constexpr uint8_t CmdAppLine = 0x8E;
constexpr uint8_t CmdUpgradeCompleted = 0x8F;
constexpr uint8_t CmdBootLoaderRestart = 0x90;
constexpr uint8_t CmdExecBootLoader = 0x92;
constexpr uint8_t CmdStorageGet = 0xD2;
constexpr uint8_t CmdStorageRestoreApi = 0xD3;
constexpr uint8_t CmdAppVersion = 0xE2;
constexpr uint8_t CmdDataByte = 0xE3;
constexpr uint8_t CmdBootLoaderStarted = 0xF5;
constexpr uint8_t CmdSystemRestart = 0xFF;

constexpr uint16_t TraceParameter = 0x169;
// Goes out low byte first, so the name requests begin with 50 30.
constexpr uint16_t NameRegister = 0x3050;
constexpr uint16_t BoardSerialRegister = 0x0030;
// Sent as the length byte of both name requests, and the same 30 bytes as NameLength in
// radioframes.h.
constexpr int RegisterNameLength = 30;
// Requests are built in a 64-byte buffer: 5 bytes of frame around the payload.
constexpr int MaxPayload = 59;
constexpr int TraceRepeats = 1000;

// The radio firmware container: 33-byte section headers, each a 6-byte
// head and a 27-byte descriptor whose bytes 19..22 hold the data length.
constexpr int SectionHeader = 33;
constexpr int DescriptorOffset = 6;
constexpr int DescriptorSize = 27;
// Counted from the descriptor, so the length lies at bytes 6 + 19 = 25 to 28 of a section.
constexpr int LengthInDescriptor = 19;

// Little-endian whatever the host's byte order: 10 27 00 00 gives 10000. Each byte is widened
// before its shift, because a plain uint8_t would become a signed int and a high top byte would
// run into the sign bit.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The second generation's models tell their side by the model id's last digit.
int sideOfModel(int modelId)
{
    switch (modelId % 10) {
    case 1:
    case 3:
    case 8:
        return 1;
    case 2:
    case 4:
    case 5:
    case 9:
        return 2;
    // Ids ending in 0, 6 or 7 tell no side.
    default:
        return 0;
    }
}

// Progress in thousandths of `total`; reported when the value moves.
class Permille {
public:
    // Keeps a reference to the report, which must outlive this object.
    Permille(ImageWriteProgress &report, qint64 total) : m_report(report), m_total(total) {}
    void operator()(int thousandths)
    {
        thousandths = std::clamp(thousandths, 0, 1000);
        // m_last starts at -1, so the first call reports even for 0. Calling this once per line or
        // chunk is cheap, since calls that land on the same thousandth are dropped.
        if (thousandths == m_last)
            return;
        m_last = thousandths;
        // Multiplied in 64 bits before the division: 333 thousandths of 5000 bytes are reported as
        // 1665.
        m_report.progress(m_total * thousandths / 1000, m_total);
    }

private:
    ImageWriteProgress &m_report;
    qint64 m_total;
    int m_last = -1;
};

// Where the parts of a container lie; false when it is too short for both
// images and the daemon header.
struct MacContainer {
    qint64 txLength = 0, rxSection = 0, rxLength = 0, daemonHeader = 0;

    // Reads the sections in file order and checks the size before touching each header. With a
    // first length of 1000 the second section starts at 1033; if that one holds 2000 bytes, the
    // daemon header lies at 1033 + 33 + 2000 = 3066 and the container needs at least 3099 bytes.
    // The fields mean something only after a true result.
    bool read(const uint8_t *image, qint64 size)
    {
        if (!image || size < SectionHeader)
            return false;
        txLength = le32(image + DescriptorOffset + LengthInDescriptor);
        // Makes room for the first image and both section headers, so that the second length can
        // be read below.
        if (size < txLength + 2 * SectionHeader)
            return false;
        rxSection = SectionHeader + txLength;
        rxLength = le32(image + rxSection + DescriptorOffset + LengthInDescriptor);
        daemonHeader = rxSection + SectionHeader + rxLength;
        return size >= daemonHeader + SectionHeader;
    }
};

// Maps done of total onto the stretch from `from` to `from + span`: 50 of 200 with from 400 and
// span 550 gives 400 + 137 = 537. More than total counts as total.
int share(int from, int span, qint64 done, qint64 total)
{
    // An empty part counts as finished, which also keeps the division below from dividing by zero.
    if (total <= 0)
        return from + span;
    return from + int(qint64(span) * std::min(done, total) / total);
}

}  // namespace

// Starts zeroed with length 0. await() passes the size of data as the room for the payload.
struct RadioLink::Answer {
    uint8_t data[256] = {};
    int length = 0;
};

// The transport gets a function instead of a handle, so that it can ask for the current one after
// reconnect() has closed and reopened the link.
RadioLink::RadioLink(DeviceLink &link, ApiCommands &commands, LogSink &log)
    : m_link(link),
      m_commands(commands),
      m_log(log),
      m_transport([this] { return m_link.deviceHandle(); }),
      m_protocol(m_transport, [this](const std::string &line) { m_log.log(QString::fromStdString(line)); })
{
}

void RadioLink::log(const QString &text)
{
    m_log.log(text);
}

// In this mode the radio is reached through the API device and needs the bracket. In other modes
// the commands go straight to the radio, and a restart has to be followed by a reconnect.
bool RadioLink::throughPassThrough() const
{
    return m_link.mode() == kite::ApiDevice;
}

int RadioLink::modelId() const
{
    return m_link.modelRecord().modelId;
}

// ------------------------------------------------------------ the bracket

int RadioLink::bracketed(Bracket kind, const std::function<int()> &operation)
{
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    // Without the pass-through the operation runs exactly once; the retries below belong to the
    // bracket.
    if (!throughPassThrough())
        return operation();

    // Only the MAC upgrade insists on the switch: up to seven tries with 3000 as the argument,
    // where the other kinds make one try with 7000.
    const int tries = kind == Bracket::Mac ? 7 : 1;
    int on = 0;
    for (int i = 0; i < tries; ++i) {
        on = m_commands.apiRadioPassthroughOn(kind == Bracket::Mac ? 3000 : 7000);
        if (on == 0)
            break;
    }
    if (on != 0) {
        // The switch may have been made with its answer lost.
        m_commands.apiRadioPassthroughOff();
        return on;
    }

    int rc = 0;
    switch (kind) {
    case Bracket::Retry:
        // One more try after a failure. The operation can therefore run twice and must set up its
        // own inputs each time, as paramRead() does with *length.
        rc = operation();
        if (rc != 0)
            rc = operation();
        break;
    case Bracket::Name:
        for (int attempt = 0; attempt < 4; ++attempt) {
            rc = operation();
            if (rc == 0)
                break;
        }
        break;
    case Bracket::Mac:
        // Drops what is still waiting from before the switch, so that the upgrade starts with an
        // empty input.
        m_protocol.kite_clear_cmd();
        rc = operation();
        break;
    default:
        rc = operation();
        break;
    }
    // Sent whether the operation succeeded or not, so that a failed operation does not leave the
    // pass-through on.
    const int off = m_commands.apiRadioPassthroughOff();
    // Decides whose result counts. A version that was read stands even if switching off failed; a
    // trace setting reports the switching off alone; for the rest a failed switch-off hides the
    // operation's own result.
    switch (kind) {
    case Bracket::Version:
        return rc;
    case Bracket::Trace:
        return off;
    default:
        return off != 0 ? off : rc;
    }
}

int RadioLink::readVersion1(uint8_t version[3])
{
    const int rc = bracketed(Bracket::Version, [&] { return kite_version_app(version); });
    // A failed read leaves zeros, never the bytes the caller passed in.
    if (rc != 0)
        std::memset(version, 0, 3);
    return rc;
}

int RadioLink::readVersion2(uint8_t version[4])
{
    // Behind the API device the version has four bytes, on the radio's own port three. In the
    // second case version[3] is not written, not even on a failure.
    const int count = throughPassThrough() ? 4 : 3;
    const int rc = bracketed(Bracket::Version, [&] { return kite_version_mac(version, count); });
    if (rc != 0)
        std::memset(version, 0, size_t(count));
    return rc;
}

int RadioLink::readSide(int *side)
{
    return bracketed(Bracket::Plain, [&] { return kite_get_side(side); });
}

int RadioLink::paramRead(uint16_t id, uint8_t *data, int *length)
{
    // *length comes in as the room in data and goes out as the number of bytes stored. It is put
    // back before each try, so a retry sees the caller's room again.
    const int capacity = *length;
    return bracketed(Bracket::Retry, [&] {
        *length = capacity;
        return kite_param_get(id, data, length);
    });
}

int RadioLink::paramWrite(uint16_t id, const uint8_t *data, int length)
{
    return bracketed(Bracket::Retry, [&] { return kite_param_set(id, data, length); });
}

int RadioLink::registerWrite(uint16_t id, const uint8_t *data, int length, int repeats)
{
    return bracketed(Bracket::Retry, [&] { return kite_param_set(id, data, length, repeats); });
}

int RadioLink::readTxName(uint8_t name[NameSize])
{
    return bracketed(Bracket::Name, [&] { return kite_name_get(name); });
}

int RadioLink::writeTxName(const uint8_t name[NameSize])
{
    return bracketed(Bracket::Plain, [&] { return kite_name_set(name); });
}

int RadioLink::restart()
{
    return bracketed(Bracket::Plain, [&] { return kite_amimon_system_restart(); });
}

// Turns the bool of kite_send_ir_command(), where true means failure, into the 0 or 1 that
// bracketed() expects.
int RadioLink::sendIrKey(uint8_t code)
{
    return bracketed(Bracket::Plain, [&] { return kite_send_ir_command(code) ? 1 : 0; });
}

int RadioLink::debugSet(bool on)
{
    // The value is inverted: 0 switches the trace on and 1 switches it off. Through the
    // pass-through the caller gets the result of switching it off again, not that of the parameter
    // write.
    const uint8_t value[2] = {uint8_t(on ? 0 : 1), 0};
    return bracketed(Bracket::Trace, [&] { return kite_param_set(TraceParameter, value, 2, TraceRepeats); });
}

int RadioLink::storageRead(uint16_t id, uint8_t *data, int *length)
{
    const int capacity = *length;
    return bracketed(Bracket::Plain, [&] {
        *length = capacity;
        return kite_storage_get(id, data, length);
    });
}

// kite_storage_set() returns true on a failure, hence 1 for true.
int RadioLink::storageWrite(uint16_t id, const uint8_t *data, int length)
{
    return bracketed(Bracket::Plain, [&] { return kite_storage_set(id, data, length) ? 1 : 0; });
}

int RadioLink::storageRestore()
{
    return bracketed(Bracket::Plain, [&] { return kite_storage_restore(); });
}

// ------------------------------------------------------------ requests

int RadioLink::kite_clear_cmd()
{
    return m_protocol.kite_clear_cmd();
}

// Waits for the answer to cmd without sending anything. With a null answer the payload goes to a
// scratch buffer and only the result counts. eraseDone may be null; only startUpgrade() asks for
// it.
int RadioLink::await(uint8_t cmd, unsigned timeoutS, Answer *answer, bool *eraseDone)
{
    Answer scratch;
    Answer *into = answer ? answer : &scratch;
    return m_protocol.kite_recv_cmd(cmd, into->data, int(sizeof into->data), &into->length, timeoutS, eraseDone);
}

// One round trip: drain, send, wait for the answer with the same code. Returns 0, a LIBUSB_ERROR
// code for a missing connection or an oversized payload, 1 when draining fails, or the result of
// the failed send or wait. The times are in seconds.
int RadioLink::request(uint8_t cmd, const uint8_t *payload, int length, Answer *answer, unsigned sendS,
                       unsigned receiveS, bool drain)
{
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    if (length > MaxPayload)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (drain && m_protocol.kite_clear_cmd() != 0)
        return 1;
    const int rc = m_protocol.kite_send_cmd(cmd, payload, length, sendS);
    if (rc != 0)
        return rc;
    return await(cmd, receiveS, answer);
}

// A request without payload whose answer only has to arrive. It does not drain first, so input
// already waiting is read along with the answer.
int RadioLink::command(uint8_t cmd, unsigned timeoutS)
{
    return request(cmd, nullptr, 0, nullptr, 10, timeoutS, false);
}

// Returns true on a failure. The payload is the id, low byte first, then the data: id 0x1234 goes
// out as 34 12. Two of the 59 payload bytes go to the id, which leaves 57 for the data.
bool RadioLink::kite_storage_set(uint16_t id, const uint8_t *data, int length)
{
    if (length < 0 || length > MaxPayload - 2)
        return true;
    uint8_t payload[MaxPayload] = {uint8_t(id), uint8_t(id >> 8)};
    if (length > 0)
        std::memcpy(payload + 2, data, size_t(length));
    return request(CmdStorageSet, payload, length + 2, nullptr, 10, 10) != 0;
}

int RadioLink::kite_storage_get(uint16_t id, uint8_t *data, int *length)
{
    const uint8_t payload[2] = {uint8_t(id), uint8_t(id >> 8)};
    Answer answer;
    const int rc = request(CmdStorageGet, payload, 2, &answer, 10, 10);
    if (rc != 0)
        return rc;
    // An answer longer than the caller's room is cut without an error: 10 bytes into room for 4
    // store 4 and return 0. A negative room counts as none.
    const int stored = std::min(answer.length, std::max(*length, 0));
    std::memcpy(data, answer.data, size_t(stored));
    *length = stored;
    return 0;
}

int RadioLink::kite_storage_restore()
{
    // The API models have their own restore code. The answer may take up to 50 seconds here,
    // against 10 for most other requests.
    const uint8_t cmd = isApiModel(modelId()) ? CmdStorageRestoreApi : CmdStorageRestore;
    return request(cmd, nullptr, 0, nullptr, 10, 50);
}

// The payload is 01, the id with its low byte first, then the value of at most 56 bytes. With
// repeats the same frame goes out that many times in a row and a single answer is awaited after
// the last one; a failed send ends the row at once.
int RadioLink::kite_param_set(uint16_t id, const uint8_t *data, int length, int repeats)
{
    if (length < 0 || length > MaxPayload - 3)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    uint8_t payload[MaxPayload] = {0x01, uint8_t(id), uint8_t(id >> 8)};
    if (length > 0)
        std::memcpy(payload + 3, data, size_t(length));
    if (m_protocol.kite_clear_cmd() != 0)
        return 1;
    // A repeat count of zero or less still sends once, but without the debug line.
    const int sends = std::max(repeats, 1);
    for (int attempt = 1; attempt <= sends; ++attempt) {
        // Developer output: a thousand of these are no reading for the operator.
        if (repeats >= 1)
            qDebug().noquote() << QStringLiteral("Sending again %1").arg(attempt);
        const int rc = m_protocol.kite_send_cmd(CmdParameter, payload, length + 3, 10);
        if (rc != 0)
            return rc;
    }
    return await(CmdParameter, 10);
}

int RadioLink::kite_param_get(uint16_t id, uint8_t *data, int *length)
{
    const uint8_t payload[3] = {0x02, uint8_t(id), uint8_t(id >> 8)};
    Answer answer;
    const int rc = request(CmdParameter, payload, 3, &answer, 10, 10);
    if (rc != 0)
        return rc;
    // 02, the id, then the value.
    if (answer.length < 3)
        return 1;
    // The three leading bytes do not count as value: an answer of 7 bytes with room for 2 stores 2
    // of the 4 value bytes.
    const int stored = std::min(answer.length - 3, std::max(*length, 0));
    std::memcpy(data, answer.data + 3, size_t(stored));
    *length = stored;
    return 0;
}

int RadioLink::kite_name_set(const uint8_t name[NameSize])
{
    // Register, length 30, a zero, then the 30 register bytes. Those behind the name stay zero.
    // NameSize must not exceed RegisterNameLength, or the copy below would run past the payload.
    uint8_t payload[4 + RegisterNameLength] = {uint8_t(NameRegister), uint8_t(NameRegister >> 8),
                                               RegisterNameLength, 0x00};
    std::memcpy(payload + 4, name, NameSize);
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    if (m_protocol.kite_clear_cmd() != 0)
        return 1;
    const int rc = m_protocol.kite_send_cmd(CmdNameWrite, payload, sizeof payload, 10);
    if (rc != 0)
        return rc;
    Answer answer;
    // Name answers come through kite_recv_name(), not await(). The payload that comes back is not
    // compared with the name that was written.
    return m_protocol.kite_recv_name(CmdNameWrite, answer.data, int(sizeof answer.data), &answer.length, 10);
}

int RadioLink::kite_name_get(uint8_t name[NameSize])
{
    const uint8_t payload[4] = {uint8_t(NameRegister), uint8_t(NameRegister >> 8), RegisterNameLength, 0x00};
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    if (m_protocol.kite_clear_cmd() != 0)
        return 1;
    int rc = m_protocol.kite_send_cmd(CmdRegisterRead, payload, sizeof payload, 10);
    if (rc != 0)
        return rc;
    Answer answer;
    rc = m_protocol.kite_recv_name(CmdRegisterRead, answer.data, int(sizeof answer.data), &answer.length, 10);
    if (rc != 0)
        return rc;
    // A framed answer is the register whatever its bytes (the bare one was
    // checked on arrival); an erased register is no name yet, not a failure.
    registerName(answer.data, size_t(std::min(answer.length, RegisterNameLength)), name, NameSize);
    return 0;
}

int RadioLink::kite_version_app(uint8_t version[3])
{
    Answer answer;
    const int rc = request(CmdAppVersion, nullptr, 0, &answer, 10, 10);
    if (rc != 0)
        return rc;
    if (answer.length < 3)
        return 1;
    std::memcpy(version, answer.data, 3);
    return 0;
}

// version must have room for count bytes; the same count goes into the request as the register
// length. A shorter answer is a failure and leaves version untouched.
int RadioLink::kite_version_mac(uint8_t *version, int count)
{
    // Register 0x0010, without the zero filler.
    const uint8_t payload[4] = {0x10, 0x00, uint8_t(count), 0x00};
    Answer answer;
    const int rc = request(CmdRegisterRead, payload, 4, &answer, 10, 20);
    if (rc != 0)
        return rc;
    if (answer.length < count)
        return 1;
    std::memcpy(version, answer.data, size_t(count));
    return 0;
}

// Sends and waits by itself because request() refuses a unit that is not connected yet. On a
// failure the first half of serial may already be filled, so the bytes count only after a 0.
int RadioLink::kite_board_serial(uint8_t serial[BoardSerialSize], int timeoutSeconds)
{
    // Asked of a unit being opened too: it has a handle, not yet a connection.
    if (!m_link.deviceHandle())
        return LIBUSB_ERROR_NO_DEVICE;
    // In halves: an answer that runs over into a second IN block would carry
    // that block's own bytes among the register's.
    constexpr int Half = BoardSerialSize / 2;
    // BoardSerialSize must be even, or the last round would copy beyond the end of serial. A size
    // of 16, for example, would be read as 8 bytes at 0x0030 and 8 at 0x0038.
    for (int offset = 0; offset < BoardSerialSize; offset += Half) {
        const uint16_t address = uint16_t(BoardSerialRegister + offset);
        const uint8_t payload[4] = {uint8_t(address), uint8_t(address >> 8), uint8_t(Half), 0x00};
        if (m_protocol.kite_clear_cmd() != 0)
            return 1;
        const int rc = m_protocol.kite_send_cmd(CmdRegisterRead, payload, 4, 10);
        if (rc != 0)
            return rc;
        Answer answer;
        if (await(CmdRegisterRead, timeoutSeconds, &answer) != 0 || answer.length < Half)
            return 1;
        std::memcpy(serial + offset, answer.data, size_t(Half));
    }
    return 0;
}

std::string RadioLink::boardSerial(int timeoutSeconds)
{
    uint8_t serial[BoardSerialSize] = {};
    if (kite_board_serial(serial, timeoutSeconds) != 0)
        return std::string();
    const auto erased = [&serial](uint8_t value) {
        return std::all_of(serial, serial + BoardSerialSize, [value](uint8_t b) { return b == value; });
    };
    // A register of nothing but 00 or nothing but FF holds no serial and gives the same empty
    // string as a failed read.
    if (erased(0x00) || erased(0xFF))
        return std::string();
    // Built with an explicit length, so zero bytes inside the serial are kept.
    return std::string(reinterpret_cast<const char *>(serial), BoardSerialSize);
}

// Asks up to five times until a request succeeds and a side other than 0 is known. Returns 0 only
// in that case. *side is written on a failure too, so callers must look at the result first.
int RadioLink::kite_get_side(int *side)
{
    int rc = 1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        Answer answer;
        rc = request(CmdSide, nullptr, 0, &answer, 10, 10, false);
        // Only a one-byte answer changes m_side, which the application upgrade later uses to
        // choose the boot agent.
        if (rc == 0 && answer.length == 1)
            m_side = answer.data[0];
        if (rc == 0 && m_side != 0)
            break;
        if (rc != 0)
            kite_clock_sleep_ms(4);
    }
    if (side)
        *side = m_side;
    if (rc != 0)
        return 1;
    return m_side == 0 ? 1 : 0;
}

// Returns true on a failure. The key code is the last of the seven payload bytes; the others are
// the same for each key.
bool RadioLink::kite_send_ir_command(uint8_t code)
{
    const uint8_t payload[7] = {0xFF, 0x00, 0x00, 0x00, 0x08, 0x00, code};
    return request(CmdIrKey, payload, 7, nullptr, 10, 20, false) != 0;
}

// Sends the trace setting once, without a bracket, for use inside an upgrade. The result of the
// write is dropped on purpose of the return value 0: an upgrade goes on when the setting does not
// get through.
int RadioLink::kite_debug_set(bool on)
{
    const uint8_t value[2] = {uint8_t(on ? 0 : 1), 0};
    kite_param_set(TraceParameter, value, 2);
    qDebug().noquote() << QStringLiteral("KiteCommsThread::kite_debug_set %1 %2").arg(value[0]).arg(value[1]);
    return 0;
}

// ------------------------------------------------------------ restarts

bool RadioLink::reconnect(int tries, uint32_t pauseMs, const char *tryLine)
{
    // The old handle is of no use once the device re-enumerates, so it is closed before the first
    // try. The event goes out only if there was a connection to close.
    if (m_link.isConnected()) {
        m_link.kite_close(true);
        if (m_events)
            m_events->closedForRestart();
    }
    for (int attempt = 0; attempt < tries; ++attempt) {
        // The pause comes before each try, the first included, to give the device time to come
        // back. Five tries of 2000 ms thus allow at least 10 seconds.
        kite_clock_sleep_ms(pauseMs);
        if (tryLine)
            log(QString::fromLatin1(tryLine));
        if (m_link.kite_connect(true))
            return true;
    }
    return false;
}

int RadioLink::kite_amimon_system_restart()
{
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    // Taken before the restart, while the link is still open in the mode the command is sent in.
    const bool direct = !throughPassThrough();
    kite_clock_sleep_ms(250);
    if (m_protocol.kite_send_cmd(CmdSystemRestart, nullptr, 0, 10) != 0)
        return 1;
    kite_clock_sleep_ms(250);
    // The result is ignored: a radio that restarts may be gone before it answers.
    await(CmdSystemRestart, 10);
    kite_clock_sleep_ms(250);
    if (!direct)
        return 0;
    // The radio's own port re-enumerates.
    return reconnect(5, 2000, nullptr) ? 0 : 1;
}

// The restart that ends an upgrade. It differs from the short one in three ways: a failed send
// does not stop it, it tries 30 times with 5 seconds between for at least 150 seconds in all, and
// it tells the listener before and after. radioBack() is not sent when the radio stays away.
int RadioLink::kite_amimon_system_restart_long()
{
    if (!m_link.isConnected())
        return LIBUSB_ERROR_NO_DEVICE;
    const bool direct = !throughPassThrough();
    kite_clock_sleep_ms(250);
    m_protocol.kite_send_cmd(CmdSystemRestart, nullptr, 0, 10);
    kite_clock_sleep_ms(250);
    await(CmdSystemRestart, 10);
    kite_clock_sleep_ms(250);
    // Through the pass-through the USB device stays connected, so nothing is reopened and no event
    // is sent.
    if (!direct)
        return 0;
    if (m_events)
        m_events->radioRestarting();
    if (!reconnect(30, 5000, nullptr))
        return 1;
    if (m_events)
        m_events->radioBack();
    return 0;
}

// ------------------------------------------------------------ application image

int RadioLink::kite_send_app_line(const char *line, size_t length)
{
    kite_hex_record record;
    if (!line || kite_hex_read_record(line, length, &record) != KITE_HEX_OK)
        return -1;
    switch (record.type) {
    case KITE_HEX_DATA: {
        uint8_t payload[8 + KITE_HEX_MAX_DATA];
        const size_t size = kite_hex_line_payload(&record, m_extendedAddress, payload);
        return m_protocol.kite_send_cmd(CmdAppLine, payload, int(size), 10);
    }
    case KITE_HEX_END:
        return 1;
    case KITE_HEX_START_SEGMENT:
        return 3;
    case KITE_HEX_EXTENDED:
        if (record.count < 2)
            return -1;
        // Holds for the data lines that follow, until the next such record; the lines must
        // therefore be sent in file order.
        m_extendedAddress = kite_hex_extended(&record);
        return 4;
    case KITE_HEX_START_LINEAR:
        return 5;
    default:
        return -1;
    }
}

// The text line by line (lines end at '\n'), each data line acknowledged;
// the end-of-file record ends it.  Progress from `from` to `from + span`
// thousandths as the text goes out.  0, or 1 on a failure or a cancel.
int RadioLink::sendImageLines(const char *text, size_t size, int from, int span, int total,
                              ImageWriteProgress &report)
{
    // Scaled to `total`, not to the size of this text, so that the boot agent's lines move the bar
    // of the whole upgrade.
    Permille progress(report, total);
    size_t pos = 0;
    while (pos < size) {
        const char *line = text + pos;
        const char *nl = static_cast<const char *>(std::memchr(line, '\n', size - pos));
        // The length leaves out the '\n'. A last line without one runs to the end of the text. pos
        // moves on before the blank-line test, so that skipping a line cannot stall the loop.
        const size_t length = nl ? size_t(nl - line) : size - pos;
        pos += length + (nl ? 1 : 0);
        if (length == 0 || (length == 1 && line[0] == '\r'))
            continue;
        const int rc = kite_send_app_line(line, length);
        // Only a data line was sent to the radio, so only it has an answer to wait for.
        if (rc == 0 && await(CmdAppLine, 10) != 0)
            return 1;
        if (rc != 0 && rc != 1 && rc != 3 && rc != 4 && rc != 5)
            return 1;
        if (report.cancelled())
            return 1;
        progress(share(from, span, qint64(pos), qint64(size)));
        if (rc == 1)
            break;
    }
    return 0;
}

// START_UPGRADE, then ERASE_DONE unless it came in the same read.
int RadioLink::startUpgrade(bool shortcut)
{
    Answer answer;
    bool eraseDone = false;
    int rc = m_protocol.kite_send_cmd(kite::radio::CmdStartUpgrade, nullptr, 0, 10);
    if (rc == 0)
        rc = await(kite::radio::CmdStartUpgrade, 10, &answer, &eraseDone);
    if (rc != 0) {
        log(QStringLiteral("APP UPGRADE FAILED TO RECV NV_ZVRA_API_CMD_BL_FWU_START\n"));
        return 1;
    }
    // An ERASE_DONE that was read together with the start answer will not come again, and waiting
    // for it would end in a timeout.
    if (shortcut && eraseDone)
        return 0;
    if (await(kite::radio::CmdEraseDone, 10) != 0) {
        log(QStringLiteral("APP UPGRADE FAILED TO RECV NV_ZVRA_API_CMD_BL_ERASE_DONE\n"));
        return 1;
    }
    return 0;
}

bool RadioLink::applicationImageUsable(const uint8_t *image, int size)
{
    // An image found bad after the erase leaves the radio without an
    // application.
    const char *text = reinterpret_cast<const char *>(image);
    // Filled only when the pointer and size tests below pass. The messages repeat those tests in
    // the same order before they read it.
    kite_hex_check check;
    if (image && size > 0 && size <= KITE_HEX_MAX_IMAGE && kite_hex_check_image(text, size_t(size), &check) == 0)
        return true;
    if (!image || size <= 0)
        log(QStringLiteral("Radio 1 image refused: empty image\n"));
    else if (size > KITE_HEX_MAX_IMAGE)
        log(QStringLiteral("Radio 1 image refused: larger than %1 bytes\n").arg(KITE_HEX_MAX_IMAGE));
    else if (check.line > 0)
        log(QStringLiteral("Radio 1 image refused: line %1: %2\n").arg(check.line).arg(QLatin1String(check.reason)));
    else
        log(QStringLiteral("Radio 1 image refused: %1\n").arg(QLatin1String(check.reason)));
    return false;
}

// Runs in a fixed order: restore the storage on API models, enter the boot loader, erase, install
// a boot agent if the loader is too old, send the application, restart. Progress reaches 100 at
// the boot loader, 200 after the erase, 400 before the application and 950 after its last line.
// Returns 0, or 1 on a failure or a cancel.
int RadioLink::kite_update_app_array(const uint8_t *image, int size, ImageWriteProgress &report)
{
    const char *text = reinterpret_cast<const char *>(image);
    if (!applicationImageUsable(image, size))
        return 1;
    if (!m_link.isConnected())
        return 1;

    const bool direct = !throughPassThrough();
    const bool apiRadio = isApiModel(modelId());
    Permille progress(report, size);
    report.progress(0, size);

    // A missing answer is logged and the upgrade goes on.
    if (apiRadio && command(CmdStorageRestoreApi) != 0)
        log(QStringLiteral("APP UPGRADE FAILED TO RECV NV_ZVRA_API_CMD_STORAGE_RESTORE\n"));

    kite_debug_set(false);
    m_protocol.kite_clear_cmd();
    log(QStringLiteral("EXEC_BOOTLOADER\n"));
    if (m_protocol.kite_send_cmd(CmdExecBootLoader, nullptr, 0, 10) != 0)
        return 1;
    // A lost answer is no reason to stop; whether the boot loader runs shows in the steps that
    // follow.
    if (await(CmdExecBootLoader, 10) != 0)
        log(QStringLiteral("APP UPGRADE FAILED TO RECV EXEC_BOOTLOADER\n"));
    progress(100);

    if (direct) {
        // The radio restarts into its boot loader and re-enumerates.
        log(QStringLiteral("disconnectFromAmimon\n"));
        if (!reconnect(5, 2000, "connectingToAmimon\n"))
            return 1;
        log(QStringLiteral("connectToAmimon\n"));
    }

    kite_clock_sleep_ms(2000);
    uint8_t bootLoader[3] = {0, 0, 0};
    // API models are asked neither for their side nor for the loader's version, because they get
    // no boot agent. For the others the side must be known before one is chosen.
    if (!apiRadio) {
        bool sideOk = false;
        for (int attempt = 0; attempt < 2 && !sideOk; ++attempt) {
            m_protocol.kite_clear_cmd();
            sideOk = kite_get_side(nullptr) == 0;
        }
        if (!sideOk) {
            log(QStringLiteral("kite_get_side fail\n"));
            return 1;
        }
        Answer answer;
        int rc = m_protocol.kite_send_cmd(CmdBootLoaderConfig, nullptr, 0, 10);
        if (rc == 0)
            rc = await(CmdBootLoaderConfig, 10, &answer);
        if (rc != 0) {
            log(QStringLiteral("APP UPGRADE FAILED TO RECV BOOTLOADER VERSION\n"));
            return 1;
        }
        // A shorter answer leaves the version at zeros, which counts as too old below.
        if (answer.length > 2)
            std::memcpy(bootLoader, answer.data, 3);
    }

    if (startUpgrade(true) != 0)
        return 1;
    progress(200);

    // Looks at the first and third version bytes only: 2.0.6 needs no agent, while 1.9.9 and 3.1.5
    // do.
    const bool agentNeeded = !apiRadio && !(bootLoader[0] >= 2 && bootLoader[2] >= 6);
    if (agentNeeded) {
        // The agents are zero-terminated hex texts and go out line by line, as the application
        // does.
        const char *agent = m_side == 2 ? NV_KITE_RX_BOOT_AGENT : NV_KITE_TX_BOOT_AGENT;
        if (sendImageLines(agent, std::strlen(agent), 200, 100, size, report) != 0)
            return 1;
        if (command(CmdUpgradeCompleted) != 0)
            return 1;
        progress(350);
        // The agent has to be started before it can take the application, so the radio restarts,
        // must report its side again and gets a second START_UPGRADE.
        if (kite_amimon_system_restart() != 0 || kite_get_side(nullptr) != 0)
            return 1;
        if (startUpgrade(true) != 0)
            return 1;
        progress(400);
    }

    if (sendImageLines(text, size_t(size), 400, 550, size, report) != 0)
        return 1;
    // The loader is told to restart only after it has confirmed the complete image.
    if (command(CmdUpgradeCompleted) != 0 || command(CmdBootLoaderRestart) != 0)
        return 1;
    if (kite_amimon_system_restart_long() != 0)
        return 1;
    // The lines end at 950 thousandths; the full size is reported only after the restart has
    // succeeded.
    report.progress(size, size);
    return 0;
}

// ------------------------------------------------------------ MAC image

int RadioLink::kite_update_mac_array(const uint8_t *image, int size, ImageWriteProgress &report)
{
    // Both images and the daemon header must be there before the radio is
    // asked for anything.
    const qint64 total = size;
    MacContainer container;
    if (!container.read(image, total)) {
        log(QStringLiteral("Radio 2 image refused: container too short\n"));
        return 1;
    }
    const qint64 txLength = container.txLength, rxSection = container.rxSection, rxLength = container.rxLength;
    if (!m_link.isConnected())
        return 1;

    const bool direct = !throughPassThrough();
    Permille progress(report, total);
    report.progress(0, total);
    kite_debug_set(false);
    m_protocol.kite_clear_cmd();

    int side = 0;
    if (isApiModel(modelId())) {
        side = sideOfModel(modelId());
    } else if (kite_get_side(&side) != 0) {
        return 1;
    }

    // Only side 2 takes the second section; any other value takes the first.
    const bool receiver = side == 2;
    const uint8_t *descriptor = image + (receiver ? rxSection : 0) + DescriptorOffset;
    // Two bytes in front of the 27-byte descriptor make 29: the first is 1 on the radio's own port
    // and 0 through the pass-through.
    uint8_t start[2 + DescriptorSize] = {uint8_t(direct ? 1 : 0), 0};
    std::memcpy(start + 2, descriptor, DescriptorSize);
    if (m_protocol.kite_send_cmd(CmdMacStart, start, sizeof start, 10) != 0)
        return 1;
    // The answer comes under another code than the command sent, and may take up to 300 seconds.
    if (await(CmdBootLoaderStarted, 300) != 0)
        return 1;
    progress(50);

    m_protocol.setPassThrough(!direct);
    // The daemon header and the daemon, then the side's image; the radio
    // asks for every chunk.
    struct Part {
        qint64 begin, end;
        int from, span;
        qint64 counted;  // bytes at its start that are not counted
    };
    const qint64 daemonHeader = container.daemonHeader;
    // The daemon part starts at its 33-byte header, which is sent but not counted. The image part
    // starts behind its header, whose descriptor has gone out with the start command.
    const Part parts[2] = {
        {daemonHeader, total, 100, 200, SectionHeader},
        {receiver ? rxSection + SectionHeader : SectionHeader,
         receiver ? rxSection + SectionHeader + rxLength : SectionHeader + txLength, 300, 600, 0},
    };
    bool first = true;
    for (const Part &part : parts) {
        qint64 at = part.begin;
        const qint64 counted = part.end - part.begin - part.counted;
        while (at < part.end) {
            Answer answer;
            // The loader must ask for its first chunk within 20 seconds; later requests may take
            // up to 300.
            if (await(CmdDataByte, first ? 20 : 300, &answer) != 0 || answer.length < 2)
                return 1;
            first = false;
            // The size asked for comes low byte first: 00 02 means 512. The next line cuts it at
            // the end of the part, so with 100 bytes left only 100 go out. A request for 0 bytes
            // sends nothing and the next one is awaited.
            const qint64 wanted = answer.data[0] | answer.data[1] << 8;
            const qint64 n = std::min(wanted, part.end - at);
            if (n > 0 && m_protocol.kite_send_raw(image + at, int(n), 10) != 0)
                return 1;
            at += n;
            if (report.cancelled())
                return 1;
            // The uncounted header would make the value negative at first, hence the lower bound
            // of 0. For a daemon part of 2033 bytes, 1033 sent count as 1000 of 2000 and give 100
            // + 100 = 200.
            progress(share(part.from, part.span, std::max<qint64>(at - part.begin - part.counted, 0), counted));
        }
    }

    progress(900);
    if (kite_amimon_system_restart_long() != 0) {
        log(QStringLiteral("Failing Restart\n"));
        return 1;
    }
    report.progress(total, total);
    return 0;
}

// ------------------------------------------------------------ upgrade steps

int RadioLink::upgradeMac(const QByteArray *image, ImageWriteProgress &report)
{
    // A bad container is refused before the pass-through is switched.
    MacContainer container;
    if (!image || !container.read(reinterpret_cast<const uint8_t *>(image->constData()), image->size())) {
        log(QStringLiteral("Radio 2 image refused: container too short\n"));
        return 1;
    }
    // Through the pass-through, a failed switch-off at the end makes the result a failure even
    // when the image was written.
    return bracketed(Bracket::Mac, [&] {
        return kite_update_mac_array(reinterpret_cast<const uint8_t *>(image->constData()), image->size(), report);
    });
}

// The Radio 1 and Storage steps run their loader and storage scripts, which
// switch the pass-through themselves.
int RadioLink::upgradeApplication(const QByteArray *image, const QByteArray *loader, ImageWriteProgress &report)
{
    // Image and loader are handed on as they are, null included; the runner's result is returned
    // unchanged.
    return UpgradeScriptRunner(m_link, m_commands, *this, m_log).upgradeApplication(image, loader, report);
}

int RadioLink::upgradeStorage(const QByteArray *script, ImageWriteProgress &report)
{
    return UpgradeScriptRunner(m_link, m_commands, *this, m_log).upgradeStorage(script, report);
}
