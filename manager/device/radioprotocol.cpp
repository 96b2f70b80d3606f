/*
 * Sends requests to the radio and waits for its answers over blocking bulk transfers. A request is
 * built into one frame and written whole; raw data skips the framing. Both kinds of answer wait
 * share one receive loop, which reads block after block into a parser until it has the answer to
 * the given code, a refusal or the end of the time. Transfers go through usbtap, so an installed
 * recorder sees them. Nothing here drains before a request: a caller that fears old answers in the
 * pipe calls kite_clear_cmd first.
 */
#include "radioprotocol.h"

#include "kite_clock.h"
#include "usbrecorder.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>

namespace kite {
namespace radio {

namespace {

constexpr unsigned char EndpointOut = 0x02;
constexpr unsigned char EndpointIn = 0x81;
constexpr int DrainReadSize = 1024;
constexpr unsigned DrainReadMs = 1000;

// Saturates instead of wrapping: 4294967 s still gives 4294967000 ms, while 4294968 s would exceed
// 32 bits and becomes 0xFFFFFFFF.
unsigned secondsToMs(unsigned seconds)
{
    return seconds > 0xFFFFFFFFu / 1000 ? 0xFFFFFFFFu : seconds * 1000;
}

}  // namespace

RadioTransport::~RadioTransport() = default;

UsbRadioTransport::UsbRadioTransport(std::function<libusb_device_handle *()> handle) : m_handle(std::move(handle)) {}

// A transfer that libusb reports as successful but short becomes LIBUSB_ERROR_IO, so 0 means that
// all of the bytes went out.
int UsbRadioTransport::bulkOut(const uint8_t *data, int length, unsigned timeoutMs)
{
    libusb_device_handle *handle = m_handle ? m_handle() : nullptr;
    if (!handle)
        return LIBUSB_ERROR_NO_DEVICE;
    int sent = 0;
    // libusb takes a non-const buffer for both directions; OUT never writes it.
    const int rc = usbtap::bulkTransfer(handle, EndpointOut, const_cast<unsigned char *>(data), length, &sent,
                                        timeoutMs);
    if (rc != 0)
        return rc;
    return sent == length ? 0 : LIBUSB_ERROR_IO;
}

int UsbRadioTransport::bulkIn(uint8_t *data, int capacity, int *received, unsigned timeoutMs)
{
    *received = 0;
    // The count is already zeroed, so a caller that ignores the code finds no bytes when there is
    // no handle.
    libusb_device_handle *handle = m_handle ? m_handle() : nullptr;
    if (!handle)
        return LIBUSB_ERROR_NO_DEVICE;
    return usbtap::bulkTransfer(handle, EndpointIn, data, capacity, received, timeoutMs);
}

RadioProtocol::RadioProtocol(RadioTransport &transport, Log log) : m_transport(transport), m_log(std::move(log)) {}

void RadioProtocol::log(const char *line) const
{
    if (m_log)
        m_log(line);
}

int RadioProtocol::kite_send_cmd(uint8_t cmd, const uint8_t *payload, int length, unsigned timeoutS)
{
    if (length < 0 || length > MaxRequestPayload)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::vector<uint8_t> frame = requestFrame(cmd, payload, length);
    return m_transport.bulkOut(frame.data(), int(frame.size()), secondsToMs(timeoutS));
}

// The data and the closing empty packet each get the full timeout, so a call can last up to twice
// timeoutS. If the empty packet fails, the call fails although the data went out.
int RadioProtocol::kite_send_raw(const uint8_t *data, int length, unsigned timeoutS)
{
    if (length < 0 || (length > 0 && !data))
        return LIBUSB_ERROR_INVALID_PARAM;
    const unsigned timeoutMs = secondsToMs(timeoutS);
    const int rc = m_transport.bulkOut(data, length, timeoutMs);
    if (rc != 0)
        return rc;
    // The controller ends a relayed transfer at a short packet; one that
    // ends on a full block needs the zero-length packet.
    if (m_passThrough && length > 0 && length % BlockSize == 0)
        return m_transport.bulkOut(data, 0, timeoutMs);
    return 0;
}

int RadioProtocol::kite_recv_cmd(uint8_t code, uint8_t *buf, int capacity, int *length, unsigned timeoutS,
                                 bool *eraseDone)
{
    return receive(code, commandRules(), false, buf, capacity, length, timeoutS, eraseDone);
}

int RadioProtocol::kite_recv_name(uint8_t code, uint8_t *buf, int capacity, int *length, unsigned timeoutS)
{
    return receive(code, nameRules(), true, buf, capacity, length, timeoutS, nullptr);
}

int RadioProtocol::receive(uint8_t code, const AnswerRules &rules, bool nameRead, uint8_t *buf, int capacity,
                           int *length, unsigned timeoutS, bool *eraseDone)
{
    if (length)
        *length = 0;
    if (eraseDone)
        *eraseDone = false;
    // A null buffer counts as capacity 0, so the answer is awaited and nothing is copied.
    capacity = buf ? std::max(capacity, 0) : 0;
    // Cuts the payload to the capacity and still returns 0: a 12-byte payload with room for 10
    // stores 10 and reports 10.
    auto deliver = [&](const std::vector<uint8_t> &payload) {
        const int stored = std::min(int(payload.size()), capacity);
        if (stored > 0)
            std::memcpy(buf, payload.data(), size_t(stored));
        if (length)
            *length = stored;
        return 0;
    };

    AnswerParser parser(code, rules);
    const int64_t start = kite_clock_now_ms();
    const int64_t limit = int64_t(secondsToMs(timeoutS));
    uint8_t block[BlockSize];
    int blocks = 0;
    for (;;) {
        // Also with a frame partly received: the wait ends at the timeout.
        const int64_t left = limit - (kite_clock_now_ms() - start);
        // This also keeps 0 from reaching libusb, which takes it as no timeout at all.
        if (left <= 0)
            return AnswerTimeout;
        int got = 0;
        const int rc = m_transport.bulkIn(block, BlockSize, &got, unsigned(left));
        if (rc == LIBUSB_ERROR_TIMEOUT)
            return AnswerTimeout;
        if (rc < 0)
            return rc;
        // Empty reads do not count as blocks below; the time limit ends the loop if they go on.
        if (got <= 0 || got > BlockSize)
            continue;
        // Only None leaves this switch and hands the block on to the parser; the other results end
        // the wait.
        if (nameRead && ++blocks == BareNameBlock) {
            std::vector<uint8_t> name;
            switch (bareNameBlock(block, got, &name)) {
            case BareName::Name:
            case BareName::Empty:
                return deliver(name);
            case BareName::Bad:
                return AnswerTimeout;
            case BareName::None:
                break;
            }
        }
        switch (parser.feed(block, got)) {
        case AnswerParser::Status::Answer:
            if (eraseDone)
                *eraseDone = parser.eraseDoneFollows();
            return deliver(parser.payload());
        case AnswerParser::Status::Refused:
            log("NAK response\n");
            return AnswerTimeout;
        case AnswerParser::Status::Overflow:
            return AnswerTimeout;
        case AnswerParser::Status::Pending:
            break;
        }
    }
}

// Reads until a timeout or an empty read, so draining a silent pipe costs up to one second.
// Reaching DrainMaxReads also returns 0, so success does not prove that the pipe is empty.
int RadioProtocol::kite_clear_cmd()
{
    uint8_t scratch[DrainReadSize];
    for (int i = 0; i < DrainMaxReads; ++i) {
        int got = 0;
        const int rc = m_transport.bulkIn(scratch, sizeof scratch, &got, DrainReadMs);
        if (rc == LIBUSB_ERROR_TIMEOUT)
            return 0;
        if (rc < 0)
            return rc;
        if (got == 0)
            return 0;
    }
    return 0;
}

}  // namespace radio
}  // namespace kite
