/*
 * Emulates a radio that the host drives with AA BB command frames over USB bulk transfers. Bytes
 * from onOut() enter consume(), which gives them to an upload the radio has asked for or to
 * parseFrames(). A frame with a good checksum goes to handle(), and sendAnswer() turns the reply
 * into blocks for the host callbacks that the KiteDevice constructor installs. During a MAC update
 * m_raw and m_rawWanted decide whether the next bytes are data or commands, so they must stay in
 * step with the requests sent. Versions found in uploaded images wait until restartInto() enters
 * the application.
 */
#include "kite_device.h"

#include <algorithm>

namespace kemu {

namespace {

// Gives a field of exactly `size` bytes: a shorter string is padded with zeros, a longer one is
// cut. A string that fills the field leaves no terminating zero.
Bytes text(const char *s, size_t size)
{
    Bytes b(size, 0);
    for (size_t i = 0; s[i] && i < size; i++)
        b[i] = uint8_t(s[i]);
    return b;
}

// Channel numbers in steps of 4, kept to one byte: table(28, 100) runs 100, 104, ... 208 and
// table(28, 36) runs 36, 40, ... 144.
Bytes table(size_t size, uint8_t first)
{
    Bytes b(size);
    for (size_t i = 0; i < size; i++)
        b[i] = uint8_t(first + 4 * i);
    return b;
}

}  // namespace

KiteRadio::KiteRadio()
{
    // What a radio out of the box holds.
    parameters[0x0001] = {1};                  // region
    parameters[0x0057] = {1};                  // region (second generation)
    parameters[0x005D] = {0};                  // bandwidth
    parameters[0x0076] = table(28, 100);       // receiver channel table
    parameters[0x007C] = {0};                  // high quality mode
    parameters[0x007F] = table(28, 36);        // transmitter channel table
    parameters[0x0166] = {200};                // transmit power
    parameters[0x0169] = {1, 0};               // trace off
    parameters[0x016B] = {36, 40, 44, 48};     // channels (second generation)
    parameters[0x015A] = text("KITE TX", 10);  // name (second generation)
    setRegisterBytes(NameRegister, text("KITE TX", NameLength));
}

KiteRadio::~KiteRadio() = default;

// Reads byte by byte through registerByte(), so a range that touches the MAC version or the serial
// number shows their current values.
Bytes KiteRadio::registerBytes(uint32_t addr, size_t count) const
{
    Bytes out;
    for (size_t i = 0; i < count; i++)
        out.push_back(registerByte(addr + uint32_t(i)));
    return out;
}

void KiteRadio::setRegisterBytes(uint32_t addr, const Bytes &bytes)
{
    for (size_t i = 0; i < bytes.size(); i++)
        setRegisterByte(addr + uint32_t(i), bytes[i]);
}

// The first data byte works inverted: 0 means on, and the initial {1, 0} means off. A missing or
// empty parameter counts as off.
bool KiteRadio::traceOn() const
{
    auto it = parameters.find(0x0169);
    return it != parameters.end() && !it->second.empty() && it->second[0] == 0;
}

// The size follows from n, which is also stored in byte 5: n = 0 gives 6 bytes, n = 1 gives 13.
// Whatever the header does not overwrite keeps the filler 0x54.
Bytes KiteRadio::foreignBlock(uint8_t n, uint8_t second)
{
    Bytes b(7 * size_t(n) + 6, 0x54);
    b[0] = 0xB7;
    b[1] = second;
    b[2] = b[3] = b[4] = 0;
    b[5] = n;
    return b;
}

// Eight header bytes with the command at offset 5 and the length at offset 7, then the payload,
// cut to 255 bytes so that it agrees with its length byte. There is no checksum, unlike in a
// request.
Bytes KiteRadio::answerFrame(uint8_t cmd, const Bytes &payload, uint8_t type)
{
    // The length field has one significant byte.
    size_t n = std::min<size_t>(payload.size(), 255);
    Bytes f{0x00, 0x24, type, 0x00, 0x00, cmd, 0x00, uint8_t(n)};
    f.insert(f.end(), payload.begin(), payload.begin() + long(n));
    return f;
}

// Builds what parseFrames() accepts: the last byte is the XOR of everything before it. Command
// 0xE2 without payload gives AA BB E2 00 F3. The length field is one byte, so a payload must not
// exceed 255 bytes.
Bytes KiteRadio::requestFrame(uint8_t cmd, const Bytes &payload)
{
    Bytes f{0xAA, 0xBB, cmd, uint8_t(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    uint8_t x = 0;
    for (uint8_t b : f)
        x ^= b;
    f.push_back(x);
    return f;
}

// Cuts a frame into IN transfers, each with its own head and, if framing.tail is not negative, a
// tail byte. With a 2-byte head, a tail and a block size of 64, 61 frame bytes fit, so a 100-byte
// frame becomes pieces of 61 and 39; the last block is not padded. A nonzero frameBytesPerBlock
// can only lower that number. An empty frame gives no blocks.
std::vector<Bytes> KiteRadio::blocks(const Bytes &frame, size_t frameBytesPerBlock) const
{
    size_t overhead = framing.head.size() + (framing.tail >= 0 ? 1 : 0);
    // At least one frame byte goes into each block, even when the framing leaves no room; a step
    // of 0 would never end the loop below.
    size_t per = framing.blockSize > overhead ? framing.blockSize - overhead : 1;
    if (frameBytesPerBlock > 0)
        per = std::min(per, frameBytesPerBlock);
    std::vector<Bytes> out;
    for (size_t i = 0; i < frame.size(); i += per) {
        Bytes b = framing.head;
        b.insert(b.end(), frame.begin() + long(i), frame.begin() + long(std::min(frame.size(), i + per)));
        if (framing.tail >= 0)
            b.push_back(uint8_t(framing.tail));
        out.push_back(std::move(b));
    }
    return out;
}

// Transfer boundaries carry no meaning here: a frame may arrive in pieces, and one transfer may
// hold raw data followed by frames.
void KiteRadio::consume(const Bytes &data)
{
    size_t i = 0;
    // Raw data the radio asked for comes before any frame.
    if (m_raw != Raw::None && m_rawWanted > 0) {
        // n is fixed before takeRaw(), because finishing a chunk may set m_rawWanted for the next
        // one. Bytes beyond n go through m_pending, and parseFrames() passes them back here if
        // more raw data is wanted by then.
        size_t n = std::min(m_rawWanted, data.size());
        takeRaw(data.data(), n);
        i = n;
    }
    if (i == data.size())
        return;
    m_pending.insert(m_pending.end(), data.begin() + long(i), data.end());
    parseFrames();
}

// Handles the complete frames in m_pending and leaves an incomplete one for the next transfer.
void KiteRadio::parseFrames()
{
    for (;;) {
        if (m_raw != Raw::None && m_rawWanted > 0 && !m_pending.empty()) {
            // A request for data was answered in the same transfer.
            Bytes rest;
            // Emptied by the swap before consume() runs, since consume() appends to m_pending
            // again. The recursion ends because each round takes at least one byte as raw data.
            rest.swap(m_pending);
            consume(rest);
            return;
        }
        // Skip to the next frame prefix; what lies before it is not a frame.
        size_t start = 0;
        // An AA at the very end is kept, as its BB may come with the next transfer. The skipped
        // bytes are reported together as one bad frame.
        while (start < m_pending.size() &&
               !(m_pending[start] == 0xAA && (start + 1 == m_pending.size() || m_pending[start + 1] == 0xBB)))
            start++;
        if (start > 0) {
            Bytes junk(m_pending.begin(), m_pending.begin() + long(start));
            m_pending.erase(m_pending.begin(), m_pending.begin() + long(start));
            if (m_host.badFrame)
                m_host.badFrame(junk);
        }
        if (m_pending.size() < 4)
            return;
        // Five bytes surround the payload: the two prefix bytes, command, length and checksum. AA
        // BB E2 00 F3 has length 0 and so a total of 5.
        size_t total = 5 + size_t(m_pending[3]);
        if (m_pending.size() < total)
            return;
        Bytes frame(m_pending.begin(), m_pending.begin() + long(total));
        // Removed before it is handled, so that if the command starts an upload, the next round
        // finds only the bytes behind it and treats those as raw data.
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(total));
        uint8_t x = 0;
        for (size_t i = 0; i + 1 < total; i++)
            x ^= frame[i];
        if (x != frame.back()) {
            if (m_host.badFrame)
                m_host.badFrame(frame);
            // A frame with a wrong checksum is dropped at its full stated length; the search for a
            // prefix resumes behind it, not inside it.
            continue;
        }
        onFrame(frame);
        uint8_t cmd = frame[2];
        Bytes payload(frame.begin() + 4, frame.end() - 1);
        Bytes reply;
        // False means that nothing is left to send: handle() has answered by itself, refused, or
        // did not know the command.
        if (handle(cmd, payload, reply))
            sendAnswer(cmd, reply);
    }
}

// Forgets a half-received frame and any outstanding data request, so that old bytes cannot join
// new ones. Parameters, registers, mode and the data uploaded so far stay.
void KiteRadio::resetInput()
{
    m_pending.clear();
    m_raw = Raw::None;
    m_rawWanted = 0;
}

void KiteRadio::onFrame(const Bytes &frame)
{
    if (m_host.frame)
        m_host.frame(frame);
}

// Little-endian; the caller must have checked that both bytes exist.
static uint16_t le16(const Bytes &b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Little-endian, with four bytes required at `at`. The casts come before the shifts, so a top byte
// of 0x80 or more does not shift into the sign bit of an int.
static uint32_t le32(const Bytes &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The MAC version from 0x10 and the serial number from 0x30 lie over the register map and win over
// it. Other addresses are cut to 16 bits, and one never written reads as 0.
uint8_t KiteRadio::registerByte(uint32_t addr) const
{
    if (addr >= 0x10 && addr < 0x10 + macVersion.size())
        return macVersion[addr - 0x10];
    if (addr >= 0x30 && addr < 0x30 + serial.size())
        return serial[addr - 0x30];
    auto it = registers.find(uint16_t(addr));
    return it == registers.end() ? 0 : it->second;
}

// Uses the same ranges as registerByte(), and the two must stay alike for a write to read back.
// Writing into the version or serial range changes those fields themselves.
void KiteRadio::setRegisterByte(uint32_t addr, uint8_t value)
{
    if (addr >= 0x10 && addr < 0x10 + macVersion.size())
        macVersion[addr - 0x10] = value;
    else if (addr >= 0x30 && addr < 0x30 + serial.size())
        serial[addr - 0x30] = value;
    else
        registers[uint16_t(addr)] = value;
}

// Returns false so that a handler can end with `return unknown(cmd)`: the command is reported and
// gets no answer.
bool KiteRadio::unknown(uint8_t cmd)
{
    if (m_host.unknown)
        m_host.unknown(cmd);
    return false;
}

// The mode changes at once, while the bus sees the device leave only after restartLeaveMs. Callers
// send their answer first, since the host callback schedules the departure.
void KiteRadio::restartInto(uint8_t code, Mode next)
{
    restarts.push_back(code);
    mode = next;
    // New versions show only once the application runs; a restart into the boot loader keeps them
    // waiting. One of the wrong length is discarded, not copied in part.
    if (next == Mode::Application) {
        if (nextAppVersion.size() == appVersion.size())
            std::copy(nextAppVersion.begin(), nextAppVersion.end(), appVersion.begin());
        if (nextMacVersion.size() == macVersion.size())
            std::copy(nextMacVersion.begin(), nextMacVersion.end(), macVersion.begin());
        nextAppVersion.clear();
        nextMacVersion.clear();
    }
    if (m_host.restart)
        m_host.restart(restartLeaveMs, restartBackMs);
}

// 0x8E: word count, 0, 0, 0, the 32-bit load address (little-endian), data.
void KiteRadio::dataLine(const Bytes &p)
{
    if (p.size() < 8) {
        lineErrors.push_back("short data line");
        return;
    }
    size_t n = p.size() - 8;
    // The count is in 32-bit words, rounded up: 10 data bytes need a count of 3. A mismatch is
    // only noted, and the bytes are still stored.
    if (p[0] != (n + 3) / 4 || p[1] || p[2] || p[3])
        lineErrors.push_back("word count " + std::to_string(p[0]) + " for " + std::to_string(n) + " bytes");
    if (erases == 0)
        lineErrors.push_back("data line before any erase");
    uint32_t addr = le32(p, 4);
    for (size_t i = 0; i < n; i++) {
        // emplace() does not overwrite, so the first value written to an address stays and the
        // second is recorded as an error.
        if (!written.emplace(addr + uint32_t(i), p[8 + i]).second)
            lineErrors.push_back("address written twice");
    }
}

// Asks for the next piece of an upload, cycling through `sizes`, or 512 bytes at a time if the
// list is empty. With sizes {0, 64} and 100 bytes left it asks for 0 and 64, and the next call for
// 0 and 36. `index` belongs to the caller and carries the position from call to call; `left` must
// be above 0.
void KiteRadio::requestChunk(const std::vector<uint16_t> &sizes, size_t &index, size_t left)
{
    // Requests of 0 bytes are followed by the next one at once.
    for (size_t tries = 0; tries <= sizes.size(); tries++) {
        uint16_t size = sizes.empty() ? 512 : sizes[index++ % sizes.size()];
        size_t ask = std::min<size_t>(size, left);
        requested.push_back(uint16_t(ask));
        sendAnswer(0xE3, Bytes{uint8_t(ask & 0xFF), uint8_t(ask >> 8)});
        if (ask > 0) {
            m_rawWanted = ask;
            return;
        }
    }
    // Only zero sizes: ask for the rest.
    size_t ask = std::min<size_t>(left, 0xFFFF);
    requested.push_back(uint16_t(ask));
    sendAnswer(0xE3, Bytes{uint8_t(ask & 0xFF), uint8_t(ask >> 8)});
    m_rawWanted = ask;
}

// Adds to the buffer of the current stage. n must not exceed m_rawWanted, which is unsigned;
// consume() sees to that. A chunk may arrive over several transfers, and only its last byte
// triggers the next request.
void KiteRadio::takeRaw(const uint8_t *data, size_t n)
{
    Bytes *target = m_raw == Raw::Header ? &daemonHeader : m_raw == Raw::Daemon ? &daemon : &macImage;
    target->insert(target->end(), data, data + n);
    m_rawWanted -= n;
    if (m_rawWanted == 0)
        requestNext();
}

// After a chunk: the next request, BOOT_LOADER_READY between the daemon and
// the image, or the end of the update.
void KiteRadio::requestNext()
{
    // The stages fall through from header to daemon to image, so an empty one is passed in the
    // same call: a daemon of length 0 leads straight to 0xF4 and the first image request.
    if (m_raw == Raw::Header) {
        // The daemon's length is in its header's descriptor.
        m_daemonLength = le32(daemonHeader, 6 + 19);
        m_raw = Raw::Daemon;
        m_chunkIndex = 0;
    }
    if (m_raw == Raw::Daemon) {
        if (daemon.size() < m_daemonLength) {
            requestChunk(daemonChunks, m_chunkIndex, m_daemonLength - daemon.size());
            return;
        }
        sendAnswer(0xF4, {});
        m_raw = Raw::Image;
        m_chunkIndex = 0;
    }
    if (m_raw == Raw::Image) {
        if (macImage.size() < m_imageLength) {
            requestChunk(imageChunks, m_chunkIndex, m_imageLength - macImage.size());
            return;
        }
        m_raw = Raw::None;
        macComplete = true;
        Bytes version;
        // Without a version marker in the image, nextMacVersion keeps what it had.
        if (imageVersion(macImage, macVersion.size(), &version))
            nextMacVersion = version;
    }
}

// Some settings are written under one id and read back under another, so the value is stored under
// both. For 0x0167 the leading byte is dropped on the way: 01 24 28 makes 0x016B hold channels 36
// and 40.
void KiteRadio::setParameter(uint16_t id, const Bytes &data)
{
    parameters[id] = data;
    switch (id) {
    case 0x0058:
        parameters[0x0057] = data;
        break;
    case 0x0159:
        parameters[0x015A] = data;
        break;
    case 0x0067:
        parameters[0x005D] = data;
        break;
    case 0x0167:
        // 01, then the channels.
        parameters[0x016B] = data.empty() ? Bytes() : Bytes(data.begin() + 1, data.end());
        break;
    default:
        break;
    }
}

// 0x03: 01 id data (write) or 02 id (read).
bool KiteRadio::parameter(const Bytes &payload, Bytes &reply)
{
    // A read is exactly three bytes long; a write may have no data and then stores an empty value.
    if (payload.size() < 3 || (payload[0] == 0x02 && payload.size() != 3))
        return unknown(0x03);
    const uint16_t id = le16(payload, 1);
    if (payload[0] == 0x01) {
        Bytes data(payload.begin() + 3, payload.end());
        parameterWrites.emplace_back(id, data);
        setParameter(id, data);
        reply = {0x01, payload[1], payload[2]};
        return true;
    }
    if (payload[0] != 0x02)
        return unknown(0x03);
    auto it = parameters.find(id);
    if (it == parameters.end()) {
        // A parameter that does not exist is refused by a frame sent here, so false keeps
        // parseFrames() from adding an ordinary answer.
        sendNak(0x03);
        return false;
    }
    reply = {0x02, payload[1], payload[2]};
    reply.insert(reply.end(), it->second.begin(), it->second.end());
    return true;
}

// The name register's bare answer; false when the answer is the usual one.
bool KiteRadio::bareName(uint8_t cmd, uint16_t addr, uint16_t count)
{
    // Needs the exact name range; a read or write of part of it gets the usual answer.
    if (!bareNameAnswers || addr != NameRegister || count != NameLength || !m_host.queue)
        return false;
    // Eleven 6-byte foreign blocks go first. The answer after them has neither the answer header
    // nor the block framing, and as it goes straight to the queue, faults do not touch it.
    for (int i = 0; i < 11; i++)
        for (Bytes &b : blocks(foreignBlock(0)))
            m_host.queue(std::move(b));
    Bytes bare{0x00, 0x00, 0x00};
    if (cmd == 0x1D) {
        bare.push_back(uint8_t(NameLength));
        Bytes name = registerBytes(NameRegister, NameLength);
        bare.insert(bare.end(), name.begin(), name.end());
    } else {
        bare.push_back(0x00);
        bare.push_back(0x1C);
    }
    m_host.queue(std::move(bare));
    return true;
}

// Returns true when the caller is to send `reply`, which may be empty, as the answer to `cmd`.
// False means that the answers have gone out already or that there is none.
bool KiteRadio::handle(uint8_t cmd, const Bytes &payload, Bytes &reply)
{
    const bool loader = mode != Mode::Application;
    switch (cmd) {
    case 0x7A:  // side
        reply = {side};
        return true;
    case 0xE2:  // application version
        reply.assign(appVersion.begin(), appVersion.end());
        return true;
    case 0xD4:  // signature
        reply.assign(signature.begin(), signature.end());
        return true;
    case 0x1C:  // write MAC registers: address, count, data
    case 0x1D: {  // read MAC registers: address, count, zero filler (or none)
        if (payload.size() < 4)
            return unknown(cmd);
        uint16_t addr = le16(payload, 0), count = le16(payload, 2);
        // The stated count must match the data, which also keeps payload[4 + i] below within the
        // payload. Only a read may leave the filler out.
        if (payload.size() != 4u + count && !(cmd == 0x1D && payload.size() == 4))
            return unknown(cmd);
        for (uint32_t i = 0; i < count; i++) {
            if (cmd == 0x1C)
                setRegisterByte(addr + i, payload[4 + i]);
            else
                reply.push_back(registerByte(addr + i));
        }
        // Called after the registers were read or written, so a name write takes effect whichever
        // form the answer has.
        return !bareName(cmd, addr, count);
    }
    case 0x03:  // radio parameters
        return parameter(payload, reply);
    case 0x20:  // IR key: FF 00 00 00 08 00 key
        if (payload.size() != 7)
            return unknown(cmd);
        irKeys.push_back(payload[6]);
        return true;
    case 0x8B:  // STORAGE_SET: id, data
        if (payload.size() < 2)
            return unknown(cmd);
        cells[le16(payload, 0)] = Bytes(payload.begin() + 2, payload.end());
        return true;
    case 0xD2: {  // STORAGE_GET: id
        if (payload.size() != 2)
            return unknown(cmd);
        // An unknown id gets an empty answer, whereas an unknown radio parameter is refused.
        auto it = cells.find(le16(payload, 0));
        if (it != cells.end())
            reply = it->second;
        return true;
    }
    case 0x8A:  // STORAGE_RESTORE
    case 0xD3:  // the same on the second generation's radios
        cells = factoryCells;
        return true;
    case 0xCF:  // STORAGE_PRINT
        storagePrints++;
        return true;
    case 0x90:  // restart into the boot loader; in the boot loader, answered only
        if (loader)
            return true;
        // Sent before the restart and not through `reply`, because the caller would send it only
        // after restartInto().
        sendAnswer(cmd, {});
        restartInto(cmd, Mode::BootLoader);
        return false;
    case 0x92:  // EXEC_BOOTLOADER
        sendAnswer(cmd, {});
        restartInto(cmd, Mode::BootLoader);
        return false;
    case 0xFF: {  // system restart: into the agent if one was just written
        sendAnswer(cmd, {});
        // The flag holds for one restart: the next 0xFF goes to the application unless an agent is
        // written again.
        Mode next = m_agentWritten ? Mode::Agent : Mode::Application;
        m_agentWritten = false;
        restartInto(cmd, next);
        return false;
    }
    case 0x94:  // IS_BOOTLDR: the application answers one byte
        if (loader)
            reply = {0x01, uint8_t(mode == Mode::Agent ? 0x02 : 0x01)};
        else
            reply = {0x00};
        return true;
    case 0x8D:  // BL_GET_CONFIG
        if (!loader)
            return unknown(cmd);
        reply.assign(bootLoaderVersion.begin(), bootLoaderVersion.end());
        return true;
    case 0x8C:  // START_UPGRADE, then ERASE_DONE once the area is erased
        if (!loader)
            return unknown(cmd);
        erases++;
        written.clear();
        // With the option set, the 0x93 frame travels behind the 0x8C frame in the same blocks,
        // and the host callback sees only code 0x8C. Otherwise the two are separate answers, and a
        // fault can match either code.
        if (eraseDoneWithStart)
            return sendAnswer(cmd, {}, answerFrame(0x93, {})), false;
        sendAnswer(cmd, {});
        sendAnswer(0x93, {});
        return false;
    case 0x8E:  // one data line
        if (!loader)
            return unknown(cmd);
        dataLine(payload);
        return true;
    case 0x8F:  // BL_FWU_COMPLETED
        if (!loader)
            return unknown(cmd);
        // Keeps a copy of this image, as the next 0x8C clears `written`.
        completed.push_back(written);
        if (mode == Mode::BootLoader || mode == Mode::Agent) {
            Bytes bytes, version;
            for (const auto &at : written)
                bytes.push_back(at.second);
            if (imageVersion(bytes, appVersion.size(), &version))
                nextAppVersion = version;
        }
        // An image holding the agent's entry point is the agent: it runs
        // after the next restart.
        m_agentWritten = mode == Mode::BootLoader && written.count(agentEntry);
        return true;
    case 0x7B:  // UPDATE_MAC_START: 01 00, the 27-byte descriptor of the image
        if (payload.size() != 29)
            return unknown(cmd);
        macStart = payload;
        daemonHeader.clear();
        daemon.clear();
        macImage.clear();
        requested.clear();
        macComplete = false;
        // The descriptor starts at payload byte 2 and holds the length at offset 19, so bytes 21
        // to 24 are read. The 29-byte check above covers them.
        m_imageLength = le32(payload, 2 + 19);
        m_raw = Raw::Header;
        sendAnswer(0xF5, {});
        // The daemon header is asked for first, whole.
        requested.push_back(33);
        sendAnswer(0xE3, Bytes{33, 0});
        m_rawWanted = 33;
        return false;
    default:
        return unknown(cmd);
    }
}

// Passes the finished answer to the host callback together with recipes for the variants that
// faults ask for. With the trace on, a 13-byte foreign block goes ahead of it. A trailer stays
// behind the frame in the split, resized and empty variants. Returns the callback's result, or
// false if none is set.
bool KiteRadio::sendAnswer(uint8_t cmd, const Bytes &payload, const Bytes &trailer)
{
    if (!m_host.answer)
        return false;
    if (traceOn() && m_host.queue)
        for (Bytes &b : blocks(foreignBlock(1)))
            m_host.queue(std::move(b));
    auto withTrailer = [trailer](Bytes frame) {
        frame.insert(frame.end(), trailer.begin(), trailer.end());
        return frame;
    };
    Device::AnswerPlan plan;
    plan.makeAnswer = [this](int other) { return blocks(answerFrame(uint8_t(other), {})); };
    plan.nak = [this, cmd] { return blocks(answerFrame(cmd, {}, 2)); };
    // Here n limits the frame bytes in a block: a 10-byte frame split at 4 becomes 4, 4 and 2,
    // each with head and tail.
    plan.split = [this, cmd, payload, withTrailer](size_t n) {
        return blocks(withTrailer(answerFrame(cmd, payload)), n);
    };
    plan.withLength = [this, cmd, payload, withTrailer](int length) {
        Bytes p = payload;
        // Cuts the payload or pads it with zeros; answerFrame() then writes a length byte to
        // match. A negative length counts as 0.
        p.resize(size_t(std::max(length, 0)), 0);
        return blocks(withTrailer(answerFrame(cmd, p)));
    };
    plan.foreign = [this](int n) { return blocks(foreignBlock(uint8_t(std::clamp(n, 0, 255)))); };
    plan.emptyLength = [this, cmd, withTrailer] {
        Bytes f = answerFrame(cmd, {});
        f[7] = 0x8E;
        return blocks(withTrailer(f));
    };
    return m_host.answer(cmd, blocks(withTrailer(answerFrame(cmd, payload))), plan);
}

void KiteRadio::sendNak(uint8_t cmd)
{
    // A refusal is itself the answer: faults do not apply to it.
    if (m_host.queue)
        for (Bytes &b : blocks(answerFrame(cmd, {}, 2)))
            m_host.queue(std::move(b));
}

// ---------------------------------------------------------------- device

KiteDevice::KiteDevice(uint8_t side) : Device(makeDescriptor(0x22CA, 0x1111, 0x0000, 0x00), {0})
{
    radio.side = side;
    KiteRadio::Host host;
    // The radio knows nothing of the bus; these callbacks lead its answers, records and restarts
    // to the Device base class.
    host.answer = [this](int code, std::vector<Bytes> blocks, const AnswerPlan &plan) {
        return answerWith(code, std::move(blocks), plan);
    };
    host.queue = [this](Bytes b) { queueIn(std::move(b)); };
    host.frame = [this](const Bytes &f) { recordFrame(f); };
    host.badFrame = [this](const Bytes &f) { recordBadFrame(f); };
    host.unknown = [this](int code) { recordUnknown(code); };
    // The weak pointer is taken when a restart is requested, not in this constructor, where no
    // shared_ptr owns the device yet.
    host.restart = [this](uint32_t leaveAfterMs, uint32_t backAfterMs) {
        // The answer goes out first; then the device re-enumerates.
        std::weak_ptr<Device> self = weak_from_this();
        // The event does not keep the device alive, and it looks again whether it is still
        // plugged, as it may have been removed during the delay.
        at(leaveAfterMs, [self, backAfterMs] {
            if (auto d = self.lock())
                if (d->plugged())
                    restart(d, backAfterMs);
        });
    };
    radio.setHost(std::move(host));
}

void KiteDevice::onOut(const Bytes &data)
{
    radio.consume(data);
}

void KiteDevice::onReset()
{
    radio.resetInput();
}

// Also runs when the device returns from a restart, so a frame or upload cut off by it is not
// continued, while the mode set by restartInto() remains.
void KiteDevice::onPlug()
{
    radio.resetInput();
}

// The device has to be owned by a shared_ptr, or weak_from_this() would be empty and its restarts
// would do nothing.
std::shared_ptr<KiteDevice> makeKiteDevice(uint8_t side)
{
    return std::make_shared<KiteDevice>(side);
}

}  // namespace kemu
