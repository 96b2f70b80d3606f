/*
 * Emulates a USB controller that speaks length-prefixed API frames and can hand its OUT stream
 * over to a radio engine. OUT transfers enter through onOut, are gathered in m_pending until a
 * frame is complete, then pass through handle to sendReply, which queues the answer with a
 * scheduled fault applied. Image writes run start, data, end; a start drops the earlier capture,
 * and a version accepted at the end waits until onPlug installs it. The LUT flash commands share a
 * cursor and two open flags, so blocks or reads outside an open session are counted as misuse
 * instead of being carried out.
 */
#include "api_device.h"

#include <algorithm>

namespace kemu {

ApiDevice::ApiDevice(uint32_t number, uint8_t rev)
    : Device(makeDescriptor(0x03EB, 0x2FDE, 0x0100, 0x00), {0, 1}), deviceNumber(number), revision(rev)
{
    setEndpointInterface(1);
}

// Takes ownership of the engine; null detaches the current one. The callbacks capture a bare
// `this`, so an engine moved to another device needs attachRadio there to have them set again.
void ApiDevice::attachRadio(std::unique_ptr<KiteRadio> engine)
{
    Lock lock;
    radio = std::move(engine);
    if (!radio)
        return;
    KiteRadio::Host host;
    // Radio answers take the same answerWith path as API replies, so a fault added to the device
    // can hit either kind. The `queue` callback below goes straight to the IN queue and meets no
    // faults.
    host.answer = [this](int code, std::vector<Bytes> blocks, const AnswerPlan &plan) {
        return answerWith(code, std::move(blocks), plan);
    };
    host.queue = [this](Bytes b) { queueIn(std::move(b)); };
    host.frame = [this](const Bytes &f) { recordFrame(f); };
    host.badFrame = [this](const Bytes &f) { recordBadFrame(f); };
    host.unknown = [this](int code) { recordUnknown(code); };
    radio->setHost(std::move(host));
}

Bytes ApiDevice::replyFrame(uint8_t cmd, const Bytes &payload)
{
    // The length field has 16 bits, so a longer payload is cut to 65535 bytes to keep header and
    // body in agreement. A payload of 300 bytes gets the length bytes 01 2C.
    size_t n = std::min<size_t>(payload.size(), 0xFFFF);
    Bytes f{0x12, 0x34, cmd, uint8_t(n >> 8), uint8_t(n & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.begin() + long(n));
    return f;
}

Bytes ApiDevice::requestFrame(uint8_t cmd, const Bytes &payload)
{
    // The two trailing zeros are not counted by the length field; takeApi allows for them in its
    // fixed 7.
    Bytes f = replyFrame(cmd, payload);
    f.push_back(0x00);
    f.push_back(0x00);
    return f;
}

void ApiDevice::onOut(const Bytes &data)
{
    // In pass-through the controller still watches for its own switch
    // commands; everything else is for the radio.
    bool apiSwitch = data.size() >= 3 && data[0] == 0x12 && data[1] == 0x34 && (data[2] == 0x31 || data[2] == 0x32);
    // m_pending must be empty before data may bypass takeApi: a switch command whose first piece
    // is already gathered would otherwise lose its remaining bytes to the radio.
    if (passThrough && !apiSwitch && m_pending.empty()) {
        if (radio)
            radio->consume(data);
        return;
    }
    takeApi(data);
}

void ApiDevice::takeApi(const Bytes &data)
{
    // Requests come in 64-byte pieces (and a zero-length packet after a
    // full last piece): reassemble by the length field.
    m_pending.insert(m_pending.end(), data.begin(), data.end());
    // One transfer can complete several requests, so the loop goes on until less than a whole
    // frame is left.
    for (;;) {
        size_t start = 0;
        // Search for 12 34. A lone 12 at the very end is kept, because its 34 may open the next
        // transfer. With 00 FF 12 34 the search stops at 2, and the two leading bytes are recorded
        // as one bad frame.
        while (start < m_pending.size() &&
               !(m_pending[start] == 0x12 && (start + 1 == m_pending.size() || m_pending[start + 1] == 0x34)))
            start++;
        if (start > 0) {
            recordBadFrame(Bytes(m_pending.begin(), m_pending.begin() + long(start)));
            m_pending.erase(m_pending.begin(), m_pending.begin() + long(start));
        }
        if (m_pending.size() < 5)
            return;
        // Five header bytes and two trailing bytes make 7, plus the big-endian length: length
        // bytes 00 02 give a frame of 9. The values of the trailing bytes are not checked.
        size_t total = 7 + ((size_t(m_pending[3]) << 8) | m_pending[4]);
        if (m_pending.size() < total)
            return;
        Bytes frame(m_pending.begin(), m_pending.begin() + long(total));
        // The frame leaves m_pending before it is handled, so what remains is exactly what
        // followed it; the pass-through branch below relies on that.
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(total));
        recordFrame(frame);
        uint8_t cmd = frame[2];
        Bytes payload(frame.begin() + 5, frame.end() - 2);
        Bytes reply;
        if (handle(cmd, payload, reply))
            sendReply(cmd, reply);
        if (passThrough && !m_pending.empty()) {
            // Whatever followed the switch belongs to the radio.
            Bytes rest;
            // The swap also leaves m_pending empty, which onOut needs in order to route later
            // transfers straight to the radio.
            rest.swap(m_pending);
            if (radio)
                radio->consume(rest);
            return;
        }
    }
}

// Fewer than four bytes read as 0, so a short 0x50 opens at address 0 and a short 0x21 announces
// length 0. Bytes after the fourth are ignored.
static uint32_t bigEndian32(const Bytes &p)
{
    return p.size() < 4 ? 0 : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Bitwise reflected CRC with start value 0 over the data and then 0xFF up to 65536 bytes. Within
// that size, an image gives the same result with or without its trailing 0xFF bytes; longer data
// gets no padding.
static uint16_t crc16Arc(const Bytes &data)
{
    uint16_t crc = 0;
    auto feed = [&crc](uint8_t b) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
    };
    for (uint8_t b : data)
        feed(b);
    for (size_t i = data.size(); i < 65536; ++i)
        feed(0xFF);
    return crc;
}

// Clears everything except the start count, which must be saved before the assignment wipes it.
// After a third start, `starts` is 3 and `data` is empty, so bytes of a broken-off try never mix
// with the retry.
static void startImage(ApiDevice::ImageWrite &w, uint32_t announced)
{
    const int starts = w.starts + 1;
    w = ApiDevice::ImageWrite();
    w.started = true;
    w.announced = announced;
    w.starts = starts;
}

// When imageVersion finds no version, `next` keeps its value, so one accepted earlier stays
// pending.
static void acceptImage(const ApiDevice::ImageWrite &w, size_t parts, Bytes &next)
{
    Bytes version;
    if (imageVersion(w.data, parts, &version))
        next = version;
}

// Chunks are joined in order of arrival, as they carry no address. The end command judges the
// whole.
static void imageData(ApiDevice::ImageWrite &w, const Bytes &payload)
{
    w.data.insert(w.data.end(), payload.begin(), payload.end());
    w.chunks++;
    w.largestChunk = std::max(w.largestChunk, payload.size());
}

// takeApi passes an empty `reply`, and a case that leaves it empty is still answered, with a frame
// of length 0.
bool ApiDevice::handle(uint8_t cmd, const Bytes &payload, Bytes &reply)
{
    switch (cmd) {
    case 0x00:  // ping
        return true;
    case 0x02:  // identity: device number (little-endian), revision
        // Device number 128900001 is 0x07AEDBA1 and goes out as A1 DB AE 07.
        reply = {uint8_t(deviceNumber), uint8_t(deviceNumber >> 8), uint8_t(deviceNumber >> 16),
                 uint8_t(deviceNumber >> 24), revision};
        return true;
    case 0x03:  // fan mode
        if (!payload.empty())
            fanMode = payload[0];
        fanWrites++;
        return true;
    case 0x04:  // audio phase: read without payload, write with one byte
        if (payload.empty()) {
            reply = {audioPhase};
        } else {
            audioPhase = payload[0];
            audioWrites++;
        }
        return true;
    case 0x06: {  // relay to the linked transmitter
        if (payload.size() < 4)
            return true;
        // Takes the smaller of the announced length and what arrived, so a length that is too
        // large cannot read past the end. For 01 01 05 04 AA BB, 4 + 4 is more than the 6 bytes
        // present, and `data` is AA BB.
        const Bytes data(payload.begin() + 4, payload.begin() + long(std::min<size_t>(payload.size(), 4u + payload[3])));
        if (payload[0] == 2 && payload[1] == 0) {
            // find, unlike operator[], does not create the cell; one that was never written gives
            // an empty reply.
            auto it = linkedTxCells.find(payload[2]);
            if (it != linkedTxCells.end())
                reply = it->second;
        } else if (payload[0] == 1 && payload[1] == 1) {
            linkedTxCells[payload[2]] = data;
            reply = data;
        } else {
            reply = data;
        }
        return true;
    }
    case 0x08:
        reply = {0x00};
        return true;
    case 0x10:
        reply = controllerVersion;
        return true;
    case 0x11:
        // Here `announced` holds a 16-bit checksum, whereas 0x21 and 0x41 store a 32-bit length in
        // the same field.
        startImage(controllerWrite, payload.size() >= 2 ? uint32_t(payload[0]) << 8 | payload[1] : 0);
        // The verdict on an earlier image must not stand while a new one is coming in.
        controllerChecksumOk = false;
        reply = {0x00};
        return true;
    case 0x12:
        imageData(controllerWrite, payload);
        reply = {0x00};
        return true;
    case 0x13:
        controllerWrite.ended = true;
        controllerChecksumOk = controllerWrite.started && crc16Arc(controllerWrite.data) == controllerWrite.announced;
        if (controllerChecksumOk)
            acceptImage(controllerWrite, 2, nextControllerVersion);
        reply = {uint8_t(controllerChecksumOk ? 0x00 : 0x01)};
        return true;
    case 0x14:
        upgradeModes++;
        return true;
    case 0x15: {
        restarts++;
        // Answer first, then leave the bus and come back re-enumerated.
        std::weak_ptr<Device> self = shared_from_this();
        const uint32_t back = restartBackAfterMs;
        // The event holds a weak reference, so a waiting restart does not keep a released device
        // alive. plugged() is tested when it fires, since restart would put a device back that was
        // taken off the bus in the meantime. `back` is copied now; a later change of
        // restartBackAfterMs does not affect this restart.
        at(1, [self, back] {
            if (auto dev = self.lock())
                if (dev->plugged())
                    restart(dev, back);
        });
        return true;
    }
    case 0x20:
        reply = videoProcessorVersion;
        return true;
    case 0x21:
        startImage(videoProcessorWrite, bigEndian32(payload));
        reply = {0x00};
        return true;
    case 0x22:
        imageData(videoProcessorWrite, payload);
        reply = {0x00};
        return true;
    case 0x23:
        videoProcessorWrite.ended = true;
        if (videoProcessorWrite.started && videoProcessorWrite.data.size() == videoProcessorWrite.announced)
            acceptImage(videoProcessorWrite, 3, nextVideoProcessorVersion);
        reply = {uint8_t(videoProcessorWrite.data.size() == videoProcessorWrite.announced ? 0x00 : 0x01)};
        return true;
    case 0x27:
        settingsChanged++;
        reply = {0x00};
        return true;
    case 0x28:
        reply = {lutSize};
        return true;
    case 0x31:  // radio pass-through on
        passThrough = true;
        return true;
    case 0x32:  // radio pass-through off
        passThrough = false;
        return true;
    case 0x35:
        radioRestarts++;
        return true;
    case 0x40:
        reply = usbDriverVersion;
        return true;
    case 0x41:
        startImage(usbDriverWrite, bigEndian32(payload));
        reply = {0x00};
        return true;
    case 0x42:
        imageData(usbDriverWrite, payload);
        reply = {0x00};
        return true;
    case 0x43:
        usbDriverWrite.ended = true;
        if (usbDriverWrite.started && usbDriverWrite.data.size() == usbDriverWrite.announced)
            acceptImage(usbDriverWrite, 3, nextUsbDriverVersion);
        reply = {uint8_t(usbDriverWrite.data.size() == usbDriverWrite.announced ? 0x00 : 0x01)};
        return true;
    case 0x50: {
        flashBase = bigEndian32(payload);
        if (lutFlash.size() != FlashSize)
            lutFlash.assign(FlashSize, 0xFF);
        // Base 0x700000 keeps the first 7 MiB and erases the last one. A base beyond the end
        // erases nothing and counts as misuse, but the write still opens.
        if (flashBase < FlashSize)
            std::fill(lutFlash.begin() + long(flashBase), lutFlash.end(), uint8_t(0xFF));
        else
            flashMisuse++;
        flashWriting = true;
        flashCursor = flashBase;
        reply = {0x00};
        return true;
    }
    case 0x51:
        flashCursor = bigEndian32(payload);
        if (!flashWriting)
            flashMisuse++;
        reply = {0x00};
        return true;
    case 0x52:
        // A block must fit whole: at cursor 0x7FFFC0, 64 bytes are stored and 65 are refused with
        // the cursor left in place. The host gets 0x00 either way; flashMisuse shows the
        // difference.
        if (!flashWriting || flashCursor + payload.size() > FlashSize) {
            flashMisuse++;
        } else {
            std::copy(payload.begin(), payload.end(), lutFlash.begin() + long(flashCursor));
            flashCursor += uint32_t(payload.size());
        }
        reply = {0x00};
        return true;
    case 0x53:
        // Only an open write counts as completed, so a repeated 0x53 adds nothing.
        if (flashWriting)
            flashWrites++;
        flashWriting = false;
        reply = {0x00};
        return true;
    case 0x54:
        // A flash that was never written reads as 0xFF. 0x55 relies on this allocation when it
        // takes its 64 bytes.
        if (lutFlash.size() != FlashSize)
            lutFlash.assign(FlashSize, 0xFF);
        flashReading = true;
        return true;
    case 0x55: {
        const uint32_t address = bigEndian32(payload);
        // 64-bit sum: an address near 4 GiB must not wrap into range.
        if (!flashReading || uint64_t(address) + 64 > FlashSize) {
            flashMisuse++;
            return true;  // an empty answer
        }
        reply.assign(lutFlash.begin() + long(address), lutFlash.begin() + long(address) + 64);
        return true;
    }
    case 0x56:
        flashReading = false;
        return true;
    default:
        // The host gets no frame at all for an unknown command and has to run into its own
        // timeout.
        recordUnknown(cmd);
        return false;
    }
}

// Supplies the variants a fault may ask for beside the normal reply: an empty reply to another
// command, or this one with another length. No `nak` is set, so a Nak fault queues nothing.
bool ApiDevice::sendReply(uint8_t cmd, const Bytes &payload)
{
    AnswerPlan plan;
    plan.makeAnswer = [](int other) { return std::vector<Bytes>{replyFrame(uint8_t(other), {})}; };
    plan.withLength = [cmd, payload](int length) {
        Bytes p = payload;
        // The payload is cut or padded with zeros and the header is built from the result, so the
        // frame stays consistent. One byte with length 3 becomes that byte and two zeros; a
        // negative length counts as 0.
        p.resize(size_t(std::max(length, 0)), 0);
        return std::vector<Bytes>{replyFrame(cmd, p)};
    };
    return answerWith(cmd, {replyFrame(cmd, payload)}, plan);
}

// Drops a half-received request so the next transfer starts a new frame. Pass-through, flash
// sessions and image captures stay, unlike in onPlug.
void ApiDevice::onReset()
{
    m_pending.clear();
    if (radio)
        radio->resetInput();
}

// plug() calls this before it tells the watchers, so they already see the new versions. Flash
// contents, image captures and counters survive a replug.
void ApiDevice::onPlug()
{
    // A fresh start: the controller speaks API frames again.
    m_pending.clear();
    passThrough = false;
    flashWriting = false;
    flashReading = false;
    if (radio)
        radio->resetInput();
    // What was installed runs now.
    auto install = [](Bytes &next, Bytes &current) {
        // An empty `next` keeps the running version. Clearing it afterwards makes an image install
        // once, so a version set by a test later is not overwritten at the next plug.
        if (!next.empty())
            current = next;
        next.clear();
    };
    install(nextControllerVersion, controllerVersion);
    install(nextVideoProcessorVersion, videoProcessorVersion);
    install(nextUsbDriverVersion, usbDriverVersion);
}

std::shared_ptr<ApiDevice> makeApiDevice(uint32_t deviceNumber, uint8_t revision, uint8_t radioSide)
{
    auto dev = std::make_shared<ApiDevice>(deviceNumber, revision);
    auto engine = std::make_unique<KiteRadio>();
    // Through the pass-through every byte of an IN block is frame data.
    engine->framing.head.clear();
    engine->framing.tail = -1;
    if (radioSide == 0) {
        // Transmitters end in 1, 3 or 8 (and the rest of the line defaults to TX);
        // receivers in 2, 4, 5 or 9; the Nimbus2 line is 1289 and 1290 TX, 1291 RX.
        const uint32_t model = deviceNumber / 100000;
        // The last digit of the model decides: device number 104200007 gives model 1042, digit 2,
        // side 2.
        const int digit = int(model % 10);
        radioSide = (digit == 2 || digit == 4 || digit == 5 || digit == 9) ? 2 : 1;
        // 1289 ends in 9 and 1291 in 1, so the digit rule alone would put both on the opposite
        // side. 1290 already gets 1 by default.
        if (model == 1289 || model == 1290)
            radioSide = 1;
        if (model == 1291)
            radioSide = 2;
    }
    engine->side = radioSide;
    dev->attachRadio(std::move(engine));
    return dev;
}

}  // namespace kemu
