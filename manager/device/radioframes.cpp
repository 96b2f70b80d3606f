#include "radioframes.h"

#include <algorithm>

namespace kite {
namespace radio {

std::vector<uint8_t> requestFrame(uint8_t cmd, const uint8_t *payload, int length)
{
    // Clamped before the frame is sized: a negative length gives an empty payload, a long one is
    // cut to the maximum.
    length = std::clamp(length, 0, MaxRequestPayload);
    std::vector<uint8_t> frame(size_t(length) + 5, 0);
    frame[0] = 0xAA;
    frame[1] = 0xBB;
    frame[2] = cmd;
    frame[3] = uint8_t(length);
    if (payload && length > 0)
        std::copy(payload, payload + length, frame.begin() + 4);
    // The last byte is the XOR of all bytes before it: command 01 without payload gives AA BB 01
    // 00 10.
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < frame.size(); ++i)
        sum ^= frame[i];
    frame.back() = sum;
    return frame;
}

AnswerRules commandRules()
{
    return AnswerRules();
}

AnswerRules nameRules()
{
    // With these switches off, scan() gives type 2, type 3 and B7 frames no special treatment and
    // steps through them byte by byte.
    AnswerRules rules;
    rules.window = NameWindowSize;
    rules.answerType3 = false;
    rules.refusals = false;
    rules.foreignFrames = false;
    return rules;
}

AnswerParser::AnswerParser(uint8_t code, const AnswerRules &rules) : m_code(code), m_rules(rules)
{
    // feed() appends before it checks the limit, so the window can briefly hold one block more.
    m_window.reserve(size_t(std::max(rules.window, 0)) + BlockSize);
}

uint16_t AnswerParser::payloadLength(size_t header) const
{
    // Only the low byte of the length field counts.
    const uint8_t length = m_window[header + 7];
    return length == EmptyLength ? 0 : length;
}

// Reads the window without changing it. Complete answers to other codes are stepped over whole, so
// payload bytes that look like a header are not taken for one.
AnswerParser::Scan AnswerParser::scan(size_t from, uint8_t code) const
{
    const std::vector<uint8_t> &w = m_window;
    const size_t n = w.size();
    Scan result;
    size_t k = from;
    while (k < n) {
        const size_t left = n - k;
        if (w[k] == 0x00) {
            // A header may begin here: 00 '$', or a lone 00 at the end.
            if (left == 1 || (w[k + 1] == 0x24 && left < size_t(HeaderSize))) {
                result.kind = Scan::Partial;
                result.pos = k;
                return result;
            }
            if (w[k + 1] == 0x24) {
                const uint8_t type = w[k + 2];
                // A refusal counts whatever code it carries; only answers are compared with
                // `code`.
                if (type == 2 && m_rules.refusals) {
                    result.kind = Scan::Refusal;
                    result.pos = k;
                    return result;
                }
                if (type == 1 || (type == 3 && m_rules.answerType3)) {
                    const size_t total = size_t(HeaderSize) + payloadLength(k);
                    // Even an answer to another code must be complete before it is skipped, or its
                    // tail would be scanned as new frames.
                    if (left < total) {
                        result.kind = Scan::Partial;
                        result.pos = k;
                        return result;
                    }
                    if (w[k + 5] == code) {
                        result.kind = Scan::Found;
                        result.pos = k;
                        return result;
                    }
                    k += total;  // an answer to something else
                    continue;
                }
            }
        } else if (w[k] == 0xB7 && m_rules.foreignFrames) {
            // B7 BB/AA x x n ...: 7n + 6 bytes that are not for us.
            if (left == 1 || ((w[k + 1] == 0xBB || w[k + 1] == 0xAA) && left < 6)) {
                result.kind = Scan::Partial;
                result.pos = k;
                return result;
            }
            if (w[k + 1] == 0xBB || w[k + 1] == 0xAA) {
                // With n = 2 the frame has 20 bytes; if 12 are here, 8 remain to be skipped.
                const size_t size = 7 * size_t(w[k + 5]) + 6;
                if (left < size) {
                    // Skipped as it streams in: such a block may be longer
                    // than the window.
                    result.skip = size - left;
                    return result;
                }
                k += size;
                continue;
            }
        }
        // No frame starts at this byte, so try the next one.
        ++k;
    }
    return result;
}

AnswerParser::Status AnswerParser::feed(const uint8_t *data, int length)
{
    if (m_status != Status::Pending || !data || length <= 0 || length > BlockSize)
        return m_status;
    // The rest of a foreign frame never enters the window: with 20 bytes to skip, a 12-byte read
    // is dropped whole and 8 remain.
    size_t used = std::min(m_skip, size_t(length));
    m_skip -= used;
    m_window.insert(m_window.end(), data + used, data + length);
    // Checked before the scan, so a block that exceeds the limit ends the wait even if it
    // completes the answer.
    if (m_window.size() > size_t(m_rules.window)) {
        m_status = Status::Overflow;
        return m_status;
    }

    const Scan found = scan(0, m_code);
    switch (found.kind) {
    case Scan::Found: {
        const size_t begin = found.pos + HeaderSize;
        const size_t end = begin + payloadLength(found.pos);
        m_payload.assign(m_window.begin() + long(begin), m_window.begin() + long(end));
        // START_UPGRADE: the ERASE_DONE answer may have come in the same
        // read, and the next wait would never see it.
        if (m_code == CmdStartUpgrade)
            m_eraseDone = scan(end, CmdEraseDone).kind == Scan::Found;
        m_status = Status::Answer;
        break;
    }
    case Scan::Refusal:
        m_status = Status::Refused;
        break;
    case Scan::Partial:
        // Everything before the unfinished frame is dealt with; dropping it puts the header at the
        // front for the next scan.
        m_window.erase(m_window.begin(), m_window.begin() + long(found.pos));
        break;
    case Scan::End:
        m_window.clear();
        // Added, not assigned: after a block that was skipped whole, m_skip still holds the
        // remainder and found.skip is 0.
        m_skip += found.skip;
        break;
    }
    return m_status;
}

BareName bareNameBlock(const uint8_t *block, int length, std::vector<uint8_t> *name)
{
    if (!block || length < 4 || block[2] != 0)
        return BareName::None;
    if (block[3] == NameLength && length >= 4 + NameLength) {
        if (!isNameText(block + 4, NameLength))
            return BareName::Bad;
        // `name` may be null when only the kind of block matters.
        if (name)
            name->assign(block + 4, block + 4 + NameLength);
        return BareName::Name;
    }
    if (block[3] == 0 && length >= 5 && block[4] == 28) {
        if (name)
            name->clear();
        return BareName::Empty;
    }
    return BareName::None;
}

bool isNameText(const uint8_t *data, int length)
{
    for (int i = 0; i < length; ++i) {
        // Zero bytes pass as well as printable ASCII, so a zero-padded name is accepted.
        if (data[i] != 0 && (data[i] < 0x20 || data[i] > 0x7E))
            return false;
    }
    return true;
}

void registerName(const uint8_t *data, size_t length, uint8_t *out, size_t size)
{
    std::fill(out, out + size, uint8_t(0));
    for (size_t i = 0; i < length && i < size && data[i] != 0x00 && data[i] != 0xFF; ++i)
        out[i] = data[i];
}

void radioName(const uint8_t *text, size_t length, uint8_t *out, size_t size)
{
    // The zero fill pads short names; a name that takes all `size` bytes has no terminator.
    std::fill(out, out + size, uint8_t(0));
    size_t n = 0;
    size_t i = 0;
    while (i < length && text[i] != 0 && n < size) {
        const uint8_t lead = text[i];
        size_t bytes = 1;
        // Bytes that cannot lead a UTF-8 sequence, such as C0 or a stray continuation byte, keep a
        // length of 1.
        if (lead >= 0xC2 && lead <= 0xDF)
            bytes = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
            bytes = 3;
        else if (lead >= 0xF0 && lead <= 0xF4)
            bytes = 4;
        size_t got = 1;
        while (got < bytes && i + got < length && (text[i + got] & 0xC0) == 0x80)
            ++got;
        if (got < bytes && i + got >= length)
            break;  // cut short by the end of the text
        if (got < bytes)
            bytes = 1;  // not a sequence: one byte stands for itself
        // One character gives one byte: C3 A9 becomes a single '?', while C3 followed by 'A'
        // becomes '?' and then 'A'.
        out[n++] = (bytes == 1 && lead >= 0x20 && lead <= 0x7E) ? lead : uint8_t('?');
        i += bytes;
    }
}

}  // namespace radio
}  // namespace kite
