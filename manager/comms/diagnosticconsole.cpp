/*
 * Carries out one console line on the connected device and logs the outcome as text. run has the
 * line parsed and picks a handler by the command word; the handler reads its own arguments, calls
 * m_radio or m_commands and words the answer. For several commands an equals sign turns a read
 * into a write. Reads of a list answer item by item, so one failed item does not stop the rest.
 * The device's generation, model and side come in with each call and decide which commands are
 * offered and which route they take.
 */
#include "diagnosticconsole.h"

#include "apicommands.h"
#include "consoleline.h"
#include "logsink.h"
#include "modelcatalogue.h"
#include "radiolink.h"

#include <QDebug>
#include <QVector>

#include <algorithm>
#include <cstdint>

namespace {

const QString Prefix = QStringLiteral("Send Message - ");

// These limits go to the number parser, so the later casts to uint16_t lose nothing.
constexpr int MaxCell = 0xFFFF;
constexpr int MaxParameter = 0xFFFF;
// The relay carries the linked transmitter's cell number in one byte.
constexpr int MaxRelayCell = 0xFF;
// Enough for any cell or parameter answer (radio answers are assembled in
// a 256-byte buffer; an API reply payload is at most 1019 bytes).
constexpr int ReplyCapacity = 1024;

// Cells whose write a transmitter's controller must be told of.
bool isAnnouncedCell(int cell)
{
    return cell == 0x7F || cell == 1;
}

// Parameters whose write the controller applies with SETTINGS_CHANGED.
bool isSettingsParameter(int id)
{
    return id == 0x58 || id == 0x67 || id == 0x166 || id == 0x167;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// The first byte, each further one as ",%d", then the line break.
QString dump(const uint8_t *bytes, int length)
{
    QString text;
    for (int i = 0; i < length; ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        text += QString::number(bytes[i]);
    }
    return text + QLatin1Char('\n');
}

// One item of a read list: "= first,rest" after the success text; an empty
// cell has nothing to show.
QString readAnswer(const QString &item, int result, const uint8_t *bytes, int length)
{
    // bytes and length are not looked at after a failure, so the caller need not have filled them.
    if (result != 0)
        return Prefix + quoted(item) + QStringLiteral(": failed to respond!\n");
    // For the item "storage 5" and the bytes 1 and 2 the text ends in "successful response = 1,2".
    QString text = Prefix + quoted(item) + QStringLiteral(": successful response");
    if (length > 0)
        text += QStringLiteral(" = ") + dump(bytes, length);
    else
        text += QLatin1Char('\n');
    return text;
}

QByteArray byteValues(const QVector<int> &values)
{
    // The values come from consoleAssignment, which has held them to 0..255, so the narrowing
    // keeps them intact.
    QByteArray bytes;
    for (int v : values)
        bytes.append(char(uint8_t(v)));
    return bytes;
}

const uint8_t *data(const QByteArray &bytes)
{
    // The pointer belongs to bytes and is good only while that array lives unchanged; callers keep
    // the array in a local variable across the radio call.
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

}  // namespace

void DiagnosticConsole::log(const QString &text)
{
    m_log.log(text);
}

void DiagnosticConsole::unrecognized(const QString &line)
{
    log(Prefix + quoted(line) + QStringLiteral(": Unrecognized request!\n"));
}

// The parser has put the command in lower case, so the names compared here must be in lower case
// too.
void DiagnosticConsole::run(const QString &line, const Device &device)
{
    const ConsoleLine parsed = parseConsoleLine(line);
    const QString &command = parsed.command;
    // When this is false, the trace, storagerx2tx and apicmd branches are passed over and those
    // commands end up as unrecognized.
    const bool api = !device.firstGeneration;

    if (command == QLatin1String("amimonside")) {
        side(device);
    } else if (command == QLatin1String("storagerestore")) {
        simple(command, m_radio.storageRestore());
    } else if (command == QLatin1String("amimonrestart")) {
        simple(command, m_radio.restart());
    } else if (api && (command == QLatin1String("traceoff") || command == QLatin1String("traceon"))) {
        trace(command, command == QLatin1String("traceon"));
    } else if (command == QLatin1String("storagereadrange")) {
        storageRange(line, parsed);
    } else if (command == QLatin1String("storage")) {
        if (parsed.hasEquals)
            storageWrite(line, parsed, device);
        else
            storageRead(parsed);
    } else if (api && command == QLatin1String("storagerx2tx")) {
        if (parsed.hasEquals)
            linkedTxWrite(line, parsed);
        else
            linkedTxRead(parsed);
    } else if (api && command == QLatin1String("apicmd")) {
        if (parsed.hasEquals)
            parameterWrite(line, parsed);
        else
            parameterRead(parsed);
    } else if (command == QLatin1String("osdname")) {
        osdName(line, parsed, device);
    } else {
        unrecognized(line);
    }
}

void DiagnosticConsole::side(const Device &device)
{
    int side = 0;
    int rc = 0;
    // For an API model the side follows from the model id without asking the device; rc then stays
    // 0.
    if (isApiModel(device.modelId))
        side = modelSide(device.modelId);
    else
        rc = m_radio.readSide(&side);
    const QString head = Prefix + QStringLiteral("\"amimonside\": ");
    if (rc != 0) {
        log(head + QStringLiteral("failed to respond!\n"));
        return;
    }
    // A side other than 1 or 2 is still reported as a successful response, with the name UNKNOWN.
    const QString name = side == 1 ? QStringLiteral("TX") : side == 2 ? QStringLiteral("RX") : QStringLiteral("UNKNOWN");
    log(head + QStringLiteral("successful response = ") + name + QLatin1Char('\n'));
}

void DiagnosticConsole::simple(const QString &name, int result)
{
    log(Prefix + quoted(name)
        + (result == 0 ? QStringLiteral(": successful response\n") : QStringLiteral(": failed to respond!\n")));
}

void DiagnosticConsole::trace(const QString &name, bool on)
{
    // The two debug lines bracket the call, so the debug output shows what happened during it.
    qDebug().noquote() << name + QStringLiteral(" start");
    const int rc = m_radio.debugSet(on);
    qDebug().noquote() << name + QStringLiteral(" end");
    simple(name, rc);
}

void DiagnosticConsole::storageRange(const QString &line, const ConsoleLine &parsed)
{
    int first = 0;
    int last = 0;
    if (!consoleRange(parsed, MaxCell, &first, &last))
        return;
    log(Prefix + quoted(line) + QStringLiteral(": starting...\n\n"));
    // An int counter can step past 0xFFFF and end the loop; a 16-bit one would wrap to 0 when last
    // is 0xFFFF. With first above last nothing is read, and just the start and finish lines
    // appear.
    for (int cell = first; cell <= last; ++cell) {
        uint8_t bytes[ReplyCapacity];
        // Capacity on the way in, byte count of the answer on the way out, so it has to be set
        // anew for each cell.
        int length = sizeof bytes;
        const QString head = QStringLiteral(" - Cell %1 = ").arg(cell);
        if (m_radio.storageRead(uint16_t(cell), bytes, &length) == 0)
            log(head + dump(bytes, length));
        else
            log(head + QStringLiteral("failed to read\n"));
    }
    log(QStringLiteral("\n") + Prefix + quoted(line) + QStringLiteral(": finished!\n"));
}

void DiagnosticConsole::storageRead(const ConsoleLine &parsed)
{
    // Items that are not numbers in range have been dropped by the parser and get no answer line.
    for (int cell : consoleNumbers(parsed.arguments, MaxCell)) {
        uint8_t bytes[ReplyCapacity];
        int length = sizeof bytes;
        const int rc = m_radio.storageRead(uint16_t(cell), bytes, &length);
        log(readAnswer(QStringLiteral("storage %1").arg(cell), rc, bytes, length));
    }
}

void DiagnosticConsole::storageWrite(const QString &line, const ConsoleLine &parsed, const Device &device)
{
    int cell = 0;
    QVector<int> values;
    // A write needs its cell and at least one byte.
    if (!consoleAssignment(parsed, MaxCell, &cell, &values) || values.isEmpty()) {
        unrecognized(line);
        return;
    }
    const QByteArray bytes = byteValues(values);
    const int rc = m_radio.storageWrite(uint16_t(cell), data(bytes), bytes.size());
    simple(line, rc);
    // Follows a successful write of certain cells when the model is a transmitter and not of the
    // first generation. The write has been reported by now, so neither the reply nor the outcome
    // of this call changes the log.
    if (rc == 0 && !device.firstGeneration && isAnnouncedCell(cell) && modelSide(device.modelId) == 1) {
        uint8_t reply[64];
        int length = sizeof reply;
        m_commands.apiCode08(reply, &length);
    }
}

void DiagnosticConsole::linkedTxRead(const ConsoleLine &parsed)
{
    for (int cell : consoleNumbers(parsed.arguments, MaxRelayCell)) {
        const uint8_t request = 0;
        uint8_t bytes[ReplyCapacity];
        int length = sizeof bytes;
        // apiRelay returns true on failure, the reverse of a result code, hence the conversion to
        // 1 or 0 for readAnswer.
        const bool failed = m_commands.apiRelay(2, 0, uint8_t(cell), &request, 1, bytes, &length);
        log(readAnswer(QStringLiteral("storagerx2tx %1").arg(cell), failed ? 1 : 0, bytes, length));
    }
}

void DiagnosticConsole::linkedTxWrite(const QString &line, const ConsoleLine &parsed)
{
    int cell = 0;
    QVector<int> values;
    if (!consoleAssignment(parsed, MaxRelayCell, &cell, &values) || values.isEmpty()) {
        unrecognized(line);
        return;
    }
    const QByteArray bytes = byteValues(values);
    uint8_t echo[ReplyCapacity];
    int length = sizeof echo;
    // True means failure here as well, so the echo is compared only after a relay that worked.
    if (m_commands.apiRelay(1, 1, uint8_t(cell), data(bytes), bytes.size(), echo, &length)) {
        simple(line, 1);
        return;
    }
    // The write counts as done only if the echo equals the sent bytes in both length and content.
    if (QByteArray(reinterpret_cast<const char *>(echo), length) == bytes) {
        simple(line, 0);
        return;
    }
    // Shows what came back instead: for cell 5 and the echo 1, 2 the line ends in "Data in Cell 5:
    // 1,2". An empty echo leaves nothing after the colon.
    QString text = Prefix + QStringLiteral("Wrong response! Data in Cell %1:").arg(cell);
    for (int i = 0; i < length; ++i)
        text += (i == 0 ? QStringLiteral(" %1") : QStringLiteral(",%1")).arg(echo[i]);
    log(text + QLatin1Char('\n'));
}

void DiagnosticConsole::parameterRead(const ConsoleLine &parsed)
{
    for (int id : consoleNumbers(parsed.arguments, MaxParameter)) {
        uint8_t bytes[ReplyCapacity];
        int length = sizeof bytes;
        const int rc = m_radio.paramRead(uint16_t(id), bytes, &length);
        log(readAnswer(QStringLiteral("apicmd %1").arg(id), rc, bytes, length));
    }
}

void DiagnosticConsole::parameterWrite(const QString &line, const ConsoleLine &parsed)
{
    int id = 0;
    QVector<int> values;
    // An empty value list is a write of no bytes.
    if (!consoleAssignment(parsed, MaxParameter, &id, &values)) {
        unrecognized(line);
        return;
    }
    const QByteArray bytes = byteValues(values);
    // A failed write returns before the settings call, so the controller is not told to apply
    // something that was not written.
    if (m_radio.paramWrite(uint16_t(id), data(bytes), bytes.size()) != 0) {
        log(Prefix + quoted(line) + QStringLiteral(": failed to apply!\n"));
        return;
    }
    log(Prefix + quoted(line) + QStringLiteral(": successful response\n"));
    // Example: "apicmd 88=1" writes parameter 0x58 and then asks for the settings to be applied.
    // The success line is logged beforehand and does not depend on this call.
    if (isSettingsParameter(id))
        m_commands.apiSettingsChanged();
}

void DiagnosticConsole::osdName(const QString &line, const ConsoleLine &parsed, const Device &device)
{
    const bool apiModel = isApiModel(device.modelId);
    // An API model's side comes from its id; for other devices the value passed in with the device
    // is used.
    const int side = apiModel ? modelSide(device.modelId) : device.side;
    // Only a transmitter has an on-screen name.
    if (side != 1) {
        unrecognized(line);
        return;
    }
    // Zero-filled, so that a short name is sent with zeros up to NameSize and leaves no stale
    // bytes behind it.
    uint8_t name[RadioLink::NameSize] = {};
    int rc = 0;
    if (parsed.hasEquals) {
        // The limit counts UTF-8 bytes, not characters. The parser has removed the blanks, so
        // "osdname = My Name" sends "MyName".
        const QByteArray text = parsed.right.toUtf8().left(RadioLink::NameSize);
        std::copy(text.begin(), text.end(), name);
        // API models keep the name in parameters, written through 0x159 and read back through
        // 0x15A; other devices have radio calls of their own.
        rc = apiModel ? m_radio.paramWrite(0x159, name, RadioLink::NameSize) : m_radio.writeTxName(name);
        simple(line, rc);
        return;
    }
    if (apiModel) {
        uint8_t bytes[ReplyCapacity];
        int length = sizeof bytes;
        rc = m_radio.paramRead(0x15A, bytes, &length);
        // The answer may be longer or shorter than the name: a longer one is clipped to the
        // buffer, a shorter one leaves the zeros behind it.
        if (rc == 0)
            std::copy(bytes, bytes + std::min(length, int(RadioLink::NameSize)), name);
    } else {
        rc = m_radio.readTxName(name);
    }
    if (rc != 0) {
        simple(line, rc);
        return;
    }
    // A name that fills the whole buffer has no terminating zero, so the length search must stop
    // at NameSize.
    const QByteArray text(reinterpret_cast<const char *>(name), int(qstrnlen(reinterpret_cast<const char *>(name),
                                                                              RadioLink::NameSize)));
    log(Prefix + quoted(line) + QStringLiteral(": successful response = ") + QString::fromUtf8(text)
        + QLatin1Char('\n'));
}
