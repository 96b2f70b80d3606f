// What the window's thread posts to the worker: a request word of bits,
// and what goes with the bits.  The parameters are stored before a bit is
// set and read by the worker after it has seen the bit.
#pragma once

#include "devicestate.h"

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>

#include <atomic>

class LutPresetStore;

namespace kite {

// fileId: the upgrade steps, also the bits of the upgrade request word.
constexpr int FileControllerApi = 0x1;
constexpr int FileVideoProcessor = 0x2;
constexpr int FileUsbDriver = 0x4;
constexpr int FileRadio1 = 0x8;
constexpr int FileRadio2 = 0x10;
constexpr int FileStorage = 0x20;
constexpr int FileControllerDfu = 0x40;
constexpr int FileDeviceNotBack = 0x80;
constexpr int FileRadioRestarting = 0x200;
constexpr int FileRadioBack = 0x400;

// deviceInfoId: bits of deviceInfoChanged and of setFinished / the
// setting request word.
constexpr int InfoModel = 0x2;
constexpr int InfoControllerVersion = 0x4;
constexpr int InfoVideoProcessorVersion = 0x8;
constexpr int InfoUsbDriverVersion = 0x10;
constexpr int InfoRadio1Version = 0x20;
constexpr int InfoRadio2Version = 0x40;
constexpr int InfoSide = 0x100;
constexpr int InfoRegion = 0x200;
constexpr int InfoTxName = 0x400;
constexpr int InfoFreqChannels = 0x1000;
constexpr int InfoIrKey = 0x2000;
constexpr int InfoConsoleCommand = 0x4000;
constexpr int InfoFanMode = 0x8000;
constexpr int InfoAudioPhase = 0x80000;
constexpr int InfoFlashWrite = 0x400000;
constexpr int InfoLutReread = 0x1000000;
constexpr int InfoHighQuality = int(0x80000000u);

}  // namespace kite

// Bits set by one thread, served and cleared by the other.
class RequestWord {
public:
    quint32 load() const { return m_word.load(); }
    bool pending(quint32 bits) const { return (m_word.load() & bits) != 0; }
    void post(quint32 bits) { m_word |= bits; }
    void done(quint32 bits) { m_word &= ~bits; }
    void clear() { m_word = 0; }
    quint32 take() { return m_word.exchange(0); }

private:
    std::atomic<quint32> m_word{0};
};

// The images of an upgrade batch, owned by the caller for the whole batch.
// The controller image serves both the API writer and the DFU tool.
struct UpgradeImages {
    const QByteArray *controller = nullptr;
    const QByteArray *videoProcessor = nullptr;
    const QByteArray *usbDriver = nullptr;
    const QByteArray *radio1 = nullptr;
    const QByteArray *radio1Loader = nullptr;  // may stay null with radio1
    const QByteArray *radio2 = nullptr;
    const QByteArray *storage = nullptr;
};

// The parameters of the setting requests, under one lock.  Texts and
// tables go in and out as copies of their own (see DeviceState).
class SettingParameters {
public:
    SettingParameters()
        : m_channels(DeviceState::ChannelTableSize, '\0'), m_txName(DeviceState::TxNameSize, '\0')
    {
    }

    struct Channels {
        QByteArray table;  // 52 bytes
        int count = 0;
        quint8 bandwidth = 0;
    };

    quint8 region() const { return get(m_region); }
    void setRegion(quint8 v) { set(m_region, v); }
    quint8 fanMode() const { return get(m_fanMode); }
    void setFanMode(quint8 v) { set(m_fanMode, v); }
    quint8 audioPhase() const { return get(m_audioPhase); }
    void setAudioPhase(quint8 v) { set(m_audioPhase, v); }
    quint8 highQuality() const { return get(m_highQuality); }
    void setHighQuality(quint8 v) { set(m_highQuality, v); }
    quint8 irKey() const { return get(m_irKey); }
    void setIrKey(quint8 v) { set(m_irKey, v); }
    QByteArray txName() const { return get(m_txName); }
    void setTxName(const QByteArray &v) { set(m_txName, v); }
    QString consoleCommand() const { return get(m_console); }
    void setConsoleCommand(const QString &v) { set(m_console, v); }

    Channels channels() const
    {
        QMutexLocker lock(&m_mutex);
        return {own(m_channels), m_channelCount, m_bandwidth};
    }
    // The table and count; the bandwidth only where given.
    void setChannels(const QByteArray &table, int count)
    {
        QMutexLocker lock(&m_mutex);
        m_channels = own(table);
        m_channelCount = count;
    }
    void setChannels(const QByteArray &table, int count, quint8 bandwidth)
    {
        QMutexLocker lock(&m_mutex);
        m_channels = own(table);
        m_channelCount = count;
        m_bandwidth = bandwidth;
    }
    void setBandwidth(quint8 bandwidth)
    {
        QMutexLocker lock(&m_mutex);
        m_bandwidth = bandwidth;
    }

    LutPresetStore *lutStore() const { return m_lutStore; }
    void setLutStore(LutPresetStore *store) { m_lutStore = store; }

private:
    static quint8 own(quint8 value) { return value; }
    static QByteArray own(const QByteArray &bytes) { return QByteArray(bytes.constData(), bytes.size()); }
    static QString own(const QString &text) { return QString(text.constData(), text.size()); }
    template <typename T>
    T get(const T &field) const
    {
        QMutexLocker lock(&m_mutex);
        return own(field);
    }
    template <typename T>
    void set(T &field, const T &value)
    {
        QMutexLocker lock(&m_mutex);
        field = own(value);
    }

    mutable QMutex m_mutex;
    quint8 m_region = 0;
    quint8 m_fanMode = 0;
    quint8 m_audioPhase = 0;
    quint8 m_highQuality = 0;
    quint8 m_irKey = 0;
    QByteArray m_channels;
    int m_channelCount = 0;
    quint8 m_bandwidth = 0;
    QByteArray m_txName;
    QString m_console;
    std::atomic<LutPresetStore *> m_lutStore{nullptr};
};
