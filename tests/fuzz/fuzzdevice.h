// A device on the emulated bus whose answers come from the fuzzer, and the
// recorder that writes seed inputs from a session with the real models.
//
// Input: one byte that picks the device, then one answer per request the
// host sends (a frame that starts with 12 34 or AA BB): a count byte
// (0..3 IN transfers; 0 lets the request go unanswered), then per transfer
// two length bytes (little-endian, modulo 1100) and that many bytes.  When
// the input runs out the device answers nothing more.
#pragma once

#include "kemu.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

using kemu::Bytes;

inline bool startsRequest(const Bytes &data)
{
    return data.size() >= 2 && ((data[0] == 0x12 && data[1] == 0x34) || (data[0] == 0xAA && data[1] == 0xBB));
}

class ScriptedDevice : public kemu::Device {
public:
    ScriptedDevice(const libusb_device_descriptor &descriptor, std::vector<int> interfaces, const uint8_t *data,
                   size_t size)
        : Device(descriptor, std::move(interfaces)), m_data(data), m_size(size)
    {
    }

    void onOut(const Bytes &data) override
    {
        if (!startsRequest(data) || m_at >= m_size)
            return;
        const int count = m_data[m_at++] % 4;
        for (int i = 0; i < count && m_at + 2 <= m_size; ++i) {
            size_t length = (size_t(m_data[m_at]) | size_t(m_data[m_at + 1]) << 8) % 1100;
            m_at += 2;
            length = std::min(length, m_size - m_at);
            queueIn(Bytes(m_data + m_at, m_data + m_at + length));
            m_at += length;
        }
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

// Passes the host's requests to a real model and writes down its answers
// in the input format above.
class RecordingDevice : public kemu::Device {
public:
    explicit RecordingDevice(std::shared_ptr<kemu::Device> model)
        : Device(model->descriptor(), model->interfaces()), m_model(std::move(model))
    {
    }

    void onOut(const Bytes &data) override
    {
        m_model->onOut(data);
        std::vector<Bytes> answer;
        while (m_model->hasInAt(INT64_MAX) && answer.size() < 3)
            answer.push_back(m_model->takeIn(1024));
        if (!startsRequest(data)) {
            for (Bytes &b : answer)
                queueIn(b);
            return;
        }
        script.push_back(uint8_t(answer.size()));
        for (Bytes &b : answer) {
            script.push_back(uint8_t(b.size()));
            script.push_back(uint8_t(b.size() >> 8));
            script.insert(script.end(), b.begin(), b.end());
            queueIn(b);
        }
    }
    void onPlug() override { m_model->onPlug(); }

    Bytes script;

private:
    std::shared_ptr<kemu::Device> m_model;
};

inline void writeSeed(const std::string &path, uint8_t kind, const Bytes &script)
{
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fputc(kind, f);
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
    }
}

// A misuse of libusb by the product is a finding whatever the answers.
// After an input: no libusb misuse, and every handle and context given back.
inline void checkClean()
{
    for (const std::string &m : kemu::misuses()) {
        std::fprintf(stderr, "libusb misuse: %s\n", m.c_str());
        __builtin_trap();
    }
    if (kemu::openHandles() != 0 || kemu::contextReferences() != 0)
        __builtin_trap();
}

}  // namespace fuzz
