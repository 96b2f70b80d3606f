/*
 * Holds the last known device values, together with a set of flags telling which of them were
 * retrieved, behind one mutex. Each public method locks for its own duration, so two calls in a
 * row may see different states; snapshot() gives one consistent copy. Values and flags are
 * separate: forgetting an item clears its flag and leaves the old value readable. Byte arrays are
 * copied in full on their way in and out, so callers never share a buffer with the state.
 */
#include "devicestate.h"

#include <QMutexLocker>

namespace {

// Building from pointer and size forces a deep copy, where a plain QByteArray copy would share the
// buffer.
QByteArray own(const QByteArray &bytes)
{
    return QByteArray(bytes.constData(), bytes.size());
}

ChannelTable own(const ChannelTable &channels)
{
    return {own(channels.table), channels.count};
}

}  // namespace

// Gives each array its full size from the start, so that code indexing a version byte works before
// anything has been read.
DeviceState::DeviceState()
{
    m_values.controllerVersion = QByteArray(2, '\0');
    m_values.videoProcessorVersion = QByteArray(3, '\0');
    m_values.usbDriverVersion = QByteArray(3, '\0');
    m_values.radio1Version = QByteArray(3, '\0');
    m_values.radio2Version = QByteArray(4, '\0');
    m_values.channels.table = QByteArray(ChannelTableSize, '\0');
    m_values.txName = QByteArray(TxNameSize, '\0');
}

DeviceState::Snapshot DeviceState::snapshot() const
{
    QMutexLocker lock(&m_mutex);
    // Copies the plain fields but shares the byte arrays, which the lines below replace one by
    // one. A byte array added to Snapshot needs its own line here.
    Snapshot copy = m_values;
    copy.controllerVersion = own(m_values.controllerVersion);
    copy.videoProcessorVersion = own(m_values.videoProcessorVersion);
    copy.usbDriverVersion = own(m_values.usbDriverVersion);
    copy.radio1Version = own(m_values.radio1Version);
    copy.radio2Version = own(m_values.radio2Version);
    copy.channels = own(m_values.channels);
    copy.txName = own(m_values.txName);
    return copy;
}

bool DeviceState::retrieved(Items items) const
{
    QMutexLocker lock(&m_mutex);
    // True only if every requested item is set: asking for Channels and Bandwidth with just
    // Channels retrieved gives false. An empty set gives true.
    return (m_values.retrieved & items) == items;
}

void DeviceState::setRetrieved(Items items)
{
    QMutexLocker lock(&m_mutex);
    m_values.retrieved |= items;
}

void DeviceState::forget(Items items)
{
    QMutexLocker lock(&m_mutex);
    m_values.retrieved &= ~items;
}

// Resets the flags and the failure count. The values, the pending LUT reread and the two model
// flags survive.
void DeviceState::clear()
{
    QMutexLocker lock(&m_mutex);
    m_values.retrieved = 0;
    m_radioVersionFailures = 0;
}

// Returns a pointer straight into m_values, so the caller must hold the lock while using it. Items
// that are not versions give null.
QByteArray *DeviceState::versionSlot(Item item)
{
    switch (item) {
    case ControllerVersion:
        return &m_values.controllerVersion;
    case VideoProcessorVersion:
        return &m_values.videoProcessorVersion;
    case UsbDriverVersion:
        return &m_values.usbDriverVersion;
    case Radio1Version:
        return &m_values.radio1Version;
    case Radio2Version:
        return &m_values.radio2Version;
    default:
        return nullptr;
    }
}

// Same locking rule as versionSlot(). The side is not listed because it is an int with accessors
// of its own.
quint8 *DeviceState::byteSlot(Item item)
{
    switch (item) {
    case Region:
        return &m_values.region;
    case Bandwidth:
        return &m_values.bandwidth;
    case Fan:
        return &m_values.fanMode;
    case Audio:
        return &m_values.audioPhase;
    case HighQuality:
        return &m_values.highQuality;
    case LutSize:
        return &m_values.lutSize;
    default:
        return nullptr;
    }
}

QByteArray DeviceState::version(Item item) const
{
    QMutexLocker lock(&m_mutex);
    // The cast lets a const reader use the same lookup; the slot is only read here.
    const QByteArray *slot = const_cast<DeviceState *>(this)->versionSlot(item);
    return slot ? own(*slot) : QByteArray();
}

// Value and flag change under one lock, so no reader sees the flag without its value. An item
// without a slot is ignored and not marked.
void DeviceState::storeVersion(Item item, const QByteArray &version)
{
    QMutexLocker lock(&m_mutex);
    if (QByteArray *slot = versionSlot(item)) {
        *slot = own(version);
        m_values.retrieved |= item;
    }
}

// A result of 0 may be a stored 0, a value never read or an item without a slot; retrieved() tells
// whether it is current.
quint8 DeviceState::byteValue(Item item) const
{
    QMutexLocker lock(&m_mutex);
    const quint8 *slot = const_cast<DeviceState *>(this)->byteSlot(item);
    return slot ? *slot : 0;
}

void DeviceState::storeByte(Item item, quint8 value)
{
    QMutexLocker lock(&m_mutex);
    if (quint8 *slot = byteSlot(item)) {
        *slot = value;
        m_values.retrieved |= item;
    }
}

int DeviceState::side() const
{
    QMutexLocker lock(&m_mutex);
    return m_values.side;
}

void DeviceState::storeSide(int side)
{
    QMutexLocker lock(&m_mutex);
    m_values.side = side;
    m_values.retrieved |= Side;
}

ChannelTable DeviceState::channels() const
{
    QMutexLocker lock(&m_mutex);
    return own(m_values.channels);
}

// alsoRetrieved marks further items in the same step without changing their values, as for tables
// that leave no bandwidth to read.
void DeviceState::storeChannels(const ChannelTable &channels, Items alsoRetrieved)
{
    QMutexLocker lock(&m_mutex);
    m_values.channels = own(channels);
    m_values.retrieved |= Channels | alsoRetrieved;
}

QByteArray DeviceState::txName() const
{
    QMutexLocker lock(&m_mutex);
    return own(m_values.txName);
}

void DeviceState::storeTxName(const QByteArray &name)
{
    QMutexLocker lock(&m_mutex);
    m_values.txName = own(name);
    m_values.retrieved |= TxName;
}

bool DeviceState::lutRereadPending() const
{
    QMutexLocker lock(&m_mutex);
    return m_values.lutRereadPending;
}

void DeviceState::setLutRereadPending(bool pending)
{
    QMutexLocker lock(&m_mutex);
    m_values.lutRereadPending = pending;
}

// Counted up and reset by DeviceSettings::readSecondGeneration(); this class only sets it back in
// clear().
int DeviceState::radioVersionFailures() const
{
    QMutexLocker lock(&m_mutex);
    return m_radioVersionFailures;
}

void DeviceState::setRadioVersionFailures(int count)
{
    QMutexLocker lock(&m_mutex);
    m_radioVersionFailures = count;
}

// This flag, the read-attempted flag and the failure count live outside m_values, so a snapshot
// does not include them.
bool DeviceState::modelOverridden() const
{
    QMutexLocker lock(&m_mutex);
    return m_modelOverridden;
}

void DeviceState::setModelOverridden(bool overridden)
{
    QMutexLocker lock(&m_mutex);
    m_modelOverridden = overridden;
}

bool DeviceState::modelReadAttempted() const
{
    QMutexLocker lock(&m_mutex);
    return m_modelReadAttempted;
}

void DeviceState::setModelReadAttempted(bool attempted)
{
    QMutexLocker lock(&m_mutex);
    m_modelReadAttempted = attempted;
}
