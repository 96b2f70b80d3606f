#include "kite_device.h"

#include <algorithm>

namespace kemu {

KiteRadio::KiteRadio() = default;
KiteRadio::~KiteRadio() = default;

Bytes KiteRadio::answerFrame(uint8_t cmd, const Bytes &payload, uint8_t type)
{
    // The length field has one significant byte.
    size_t n = std::min<size_t>(payload.size(), 255);
    Bytes f{0x00, 0x24, type, 0x00, 0x00, cmd, 0x00, uint8_t(n)};
    f.insert(f.end(), payload.begin(), payload.begin() + long(n));
    return f;
}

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

std::vector<Bytes> KiteRadio::blocks(const Bytes &frame, size_t frameBytesPerBlock) const
{
    size_t overhead = framing.head.size() + (framing.tail >= 0 ? 1 : 0);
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

void KiteRadio::consume(const Bytes &data)
{
    m_pending.insert(m_pending.end(), data.begin(), data.end());
    for (;;) {
        // Skip to the next frame prefix; what lies before it is not a frame.
        size_t start = 0;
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
        size_t total = 5 + size_t(m_pending[3]);
        if (m_pending.size() < total)
            return;
        Bytes frame(m_pending.begin(), m_pending.begin() + long(total));
        m_pending.erase(m_pending.begin(), m_pending.begin() + long(total));
        uint8_t x = 0;
        for (size_t i = 0; i + 1 < total; i++)
            x ^= frame[i];
        if (x != frame.back()) {
            if (m_host.badFrame)
                m_host.badFrame(frame);
            continue;
        }
        onFrame(frame);
        uint8_t cmd = frame[2];
        Bytes payload(frame.begin() + 4, frame.end() - 1);
        Bytes reply;
        if (handle(cmd, payload, reply))
            sendAnswer(cmd, reply);
    }
}

void KiteRadio::onFrame(const Bytes &frame)
{
    if (m_host.frame)
        m_host.frame(frame);
}

bool KiteRadio::handle(uint8_t cmd, const Bytes &payload, Bytes &reply)
{
    (void)payload;
    switch (cmd) {
    case 0x7A:  // side
        reply = {side};
        return true;
    case 0xE2:  // application version
        reply.assign(appVersion.begin(), appVersion.end());
        return true;
    default:
        if (m_host.unknown)
            m_host.unknown(cmd);
        return false;
    }
}

bool KiteRadio::sendAnswer(uint8_t cmd, const Bytes &payload)
{
    if (!m_host.answer)
        return false;
    Device::AnswerPlan plan;
    plan.makeAnswer = [this](int other) { return blocks(answerFrame(uint8_t(other), {})); };
    plan.nak = [this, cmd] { return blocks(answerFrame(cmd, {}, 2)); };
    plan.split = [this, cmd, payload](size_t n) { return blocks(answerFrame(cmd, payload), n); };
    plan.withLength = [this, cmd, payload](int length) {
        Bytes p = payload;
        p.resize(size_t(std::max(length, 0)), 0);
        return blocks(answerFrame(cmd, p));
    };
    return m_host.answer(cmd, blocks(answerFrame(cmd, payload)), plan);
}

void KiteRadio::sendNak(uint8_t cmd)
{
    // A refusal is itself the answer: faults do not apply to it.
    if (m_host.queue)
        for (Bytes &b : blocks(answerFrame(cmd, {}, 2)))
            m_host.queue(std::move(b));
}

// ---------------------------------------------------------------- device

static libusb_device_descriptor kiteDescriptor()
{
    libusb_device_descriptor d{};
    d.bcdUSB = 0x0200;
    d.bDeviceClass = 0x00;
    d.bMaxPacketSize0 = 64;
    d.idVendor = 0x22CA;
    d.idProduct = 0x1111;
    d.bcdDevice = 0x0000;
    d.bNumConfigurations = 1;
    return d;
}

KiteDevice::KiteDevice(uint8_t side) : Device(kiteDescriptor(), {0})
{
    radio.side = side;
    KiteRadio::Host host;
    host.answer = [this](int code, std::vector<Bytes> blocks, const AnswerPlan &plan) {
        return answerWith(code, std::move(blocks), plan);
    };
    host.queue = [this](Bytes b) { queueIn(std::move(b)); };
    host.frame = [this](const Bytes &f) { recordFrame(f); };
    host.badFrame = [this](const Bytes &f) { recordBadFrame(f); };
    host.unknown = [this](int code) { recordUnknown(code); };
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

void KiteDevice::onPlug()
{
    radio.resetInput();
}

std::shared_ptr<KiteDevice> makeKiteDevice(uint8_t side)
{
    return std::make_shared<KiteDevice>(side);
}

}  // namespace kemu
