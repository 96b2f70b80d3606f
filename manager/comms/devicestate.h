// What the worker knows of the open device: the component versions, the
// radio settings, and which of them have been read on this connection.
// One lock guards it all; the worker thread writes, any thread reads.  A
// value and its retrieved flag are stored together, so a reader never sees
// the flag without the value.  Byte arrays go in and out as copies of
// their own: no buffer is shared between the threads, so none is freed by
// one while the other still counts references to it.  The model record itself stays with the
// device link, which needs its serial number to reopen the same device.
#pragma once

#include <QByteArray>
#include <QMutex>

// A channel table as cached or requested (52 bytes and a signed count).
struct ChannelTable {
    QByteArray table;  // always 52 bytes
    int count = 0;
};

class DeviceState {
public:
    static constexpr int ChannelTableSize = 52;
    static constexpr int TxNameSize = 10;
    static constexpr quint8 DefaultLutSize = 17;

    // The items read once per connection, one retrieved flag each.
    enum Item : quint32 {
        Model = 1u << 0,
        Fan = 1u << 1,  // never read: cleared only
        Audio = 1u << 2,
        TxName = 1u << 3,
        HighQuality = 1u << 4,
        ControllerVersion = 1u << 5,
        VideoProcessorVersion = 1u << 6,
        UsbDriverVersion = 1u << 7,
        Side = 1u << 8,
        Radio1Version = 1u << 9,
        Radio2Version = 1u << 10,
        Bandwidth = 1u << 11,
        Channels = 1u << 12,
        Region = 1u << 13,
        LutSize = 1u << 14,
    };
    using Items = quint32;
    static constexpr Items AllItems = (1u << 15) - 1;

    // Everything at one moment.
    struct Snapshot {
        Items retrieved = 0;
        QByteArray controllerVersion;      // 2 bytes
        QByteArray videoProcessorVersion;  // 3 bytes
        QByteArray usbDriverVersion;       // 3 bytes
        QByteArray radio1Version;          // 3 bytes
        QByteArray radio2Version;          // 4 bytes
        quint8 region = 0;
        quint8 bandwidth = 0;
        ChannelTable channels;
        quint8 fanMode = 0;
        quint8 audioPhase = 0;
        quint8 highQuality = 0;
        QByteArray txName;  // 10 bytes
        int side = 0;
        quint8 lutSize = DefaultLutSize;
        bool lutRereadPending = false;
    };

    DeviceState();

    Snapshot snapshot() const;

    bool retrieved(Items items) const;  // all of them
    void setRetrieved(Items items);
    void forget(Items items);
    // A close: every item is read again on the next connection, and the
    // radio version failures count from 0.  The values stay until then,
    // and so does a pending LUT re-read.
    void clear();

    // Values; each store also marks its item retrieved.
    QByteArray version(Item item) const;
    void storeVersion(Item item, const QByteArray &version);
    quint8 byteValue(Item item) const;  // Region, Bandwidth, Fan, Audio, HighQuality, LutSize
    void storeByte(Item item, quint8 value);
    int side() const;
    void storeSide(int side);
    ChannelTable channels() const;
    void storeChannels(const ChannelTable &channels, Items alsoRetrieved = 0);
    QByteArray txName() const;
    void storeTxName(const QByteArray &name);

    // The presets are read back once the new video processor has come up.
    bool lutRereadPending() const;
    void setLutRereadPending(bool pending);

    // The radio 1 version reads that failed in a row on this connection.
    int radioVersionFailures() const;
    void setRadioVersionFailures(int count);

    // The model record: the operator's pick, and a read begun.
    bool modelOverridden() const;
    void setModelOverridden(bool overridden);
    bool modelReadAttempted() const;
    void setModelReadAttempted(bool attempted);

private:
    quint8 *byteSlot(Item item);
    QByteArray *versionSlot(Item item);

    mutable QMutex m_mutex;
    Snapshot m_values;
    int m_radioVersionFailures = 0;
    bool m_modelOverridden = false;
    bool m_modelReadAttempted = false;
};
