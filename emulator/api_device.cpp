#include "api_device.h"

#include <algorithm>

namespace kemu {

static libusb_device_descriptor apiDescriptor()
{
    libusb_device_descriptor d{};
    d.bcdUSB = 0x0200;
    d.bDeviceClass = 0x00;
    d.bMaxPacketSize0 = 64;
    d.idVendor = 0x03EB;
    d.idProduct = 0x2FDE;
    d.bcdDevice = 0x0100;
    d.bNumConfigurations = 1;
    return d;
}

ApiDevice::ApiDevice(uint32_t number, uint8_t rev)
    : Device(apiDescriptor(), {0, 1}), deviceNumber(number), revision(rev)
{
    setEndpointInterface(1);
}

void ApiDevice::attachRadio(std::unique_ptr<KiteRadio> engine)
{
    Lock lock;
    radio = std::move(engine);
    if (!radio)
        return;
    KiteRadio::Host host;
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
    size_t n = std::min<size_t>(payload.size(), 0xFFFF);
    Bytes f{0x12, 0x34, cmd, uint8_t(n >> 8), uint8_t(n & 0xFF)};
    f.insert(f.end(), payload.begin(), payload.begin() + long(n));
    return f;
}

Bytes ApiDevice::requestFrame(uint8_t cmd, const Bytes &payload)
{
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
    for (;;) {
        size_t start = 0;
        while (start < m_pending.size() &&
               !(m_pending[start] == 0x12 && (start + 1 == m_pending.size() || m_pending[start + 1] == 0x34)))
            start++;
        if (start > 0) {
            recordBadFrame(Bytes(m_pending.begin(), m_pending.begin() + long(start)));
            m_pending.erase(m_pending.begin(), m_pending.begin() + long(start));
        }
        if (m_pending.size() < 5)
            return;
        size_t total = 7 + ((size_t(m_pending[3]) << 8) | m_pending[4]);
        if (m_pending.size() < total)
            return;
        Bytes frame(m_pending.begin(), m_pending.begin() + long(total));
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
            rest.swap(m_pending);
            if (radio)
                radio->consume(rest);
            return;
        }
    }
}

bool ApiDevice::handle(uint8_t cmd, const Bytes &payload, Bytes &reply)
{
    (void)payload;
    switch (cmd) {
    case 0x00:  // ping
        return true;
    case 0x02:  // identity: device number (little-endian), revision
        reply = {uint8_t(deviceNumber), uint8_t(deviceNumber >> 8), uint8_t(deviceNumber >> 16),
                 uint8_t(deviceNumber >> 24), revision};
        return true;
    case 0x31:  // radio pass-through on
        passThrough = true;
        return true;
    case 0x32:  // radio pass-through off
        passThrough = false;
        return true;
    default:
        recordUnknown(cmd);
        return false;
    }
}

bool ApiDevice::sendReply(uint8_t cmd, const Bytes &payload)
{
    AnswerPlan plan;
    plan.makeAnswer = [](int other) { return std::vector<Bytes>{replyFrame(uint8_t(other), {})}; };
    plan.withLength = [cmd, payload](int length) {
        Bytes p = payload;
        p.resize(size_t(std::max(length, 0)), 0);
        return std::vector<Bytes>{replyFrame(cmd, p)};
    };
    return answerWith(cmd, {replyFrame(cmd, payload)}, plan);
}

void ApiDevice::onReset()
{
    m_pending.clear();
    if (radio)
        radio->resetInput();
}

void ApiDevice::onPlug()
{
    // A fresh start: the controller speaks API frames again.
    m_pending.clear();
    passThrough = false;
    if (radio)
        radio->resetInput();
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
        // receivers in 2, 4, 5 or 9.
        int digit = int((deviceNumber / 100000) % 10);
        radioSide = (digit == 2 || digit == 4 || digit == 5 || digit == 9) ? 2 : 1;
    }
    engine->side = radioSide;
    dev->attachRadio(std::move(engine));
    return dev;
}

}  // namespace kemu
