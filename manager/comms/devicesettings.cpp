/*
 * Reads a device's settings into DeviceState and carries out pending setting requests, both by
 * walking static tables of rows. A read pass settles the model, the component versions, the first
 * radio's version, the side and the radio rows in that order, because later steps choose their
 * commands from earlier results. New values set bits in a mask that is reported once, at the end
 * of the pass. A write row takes its value from the setting parameters; on success the state
 * forgets the items the row names, so they count as unread again.
 */
#include "devicesettings.h"

#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "diagnosticconsole.h"
#include "logsink.h"
#include "lutpresetstore.h"
#include "modelcatalogue.h"
#include "presetflash.h"
#include "radiolink.h"
#include "settingrules.h"

using namespace kite;

using Context = DeviceSettings::Context;
using Unit = DeviceSettings::Unit;

// A setting request of one road: its bit, its write (none: the road does
// not have it, and the bit is dropped without a result), what is read
// again afterwards and what follows a success.
struct SettingWrite {
    // Bits that may be combined. serve() tests them from top to bottom after a successful write; a
    // failed write triggers none of them.
    enum FollowUp : unsigned {
        ApplyStep = 1,             // the device takes the new radio settings
        RadioRestart = 2,          // the radio restarts (and a Radio 1 link reconnects)
        SettingsChangedOnApi = 4,  // the controller is told, on API models
    };
    quint32 bit;
    int (*write)(Context &c);  // 0 on success
    // Items whose retrieved flag is cleared after a successful write, or when the request is
    // dropped, so that the old value no longer counts as current.
    DeviceState::Items forgets;
    // Applied after forgets, so an item named in both would end up retrieved.
    DeviceState::Items marksRetrieved;  // when dropped
    unsigned followUps;
};

namespace {

// The pointer refers to the array's own buffer, so the array must outlive its use and stay
// unchanged meanwhile.
const uint8_t *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const uint8_t *>(data.constData());
}

// Needs at least two bytes. The casts keep a byte above 127 from printing as a negative number
// where char is signed: 200 prints as 200, not -56.
QString versionText2(const QByteArray &v)
{
    return QString::asprintf("%d.%d", uint8_t(v[0]), uint8_t(v[1]));
}

QString versionText3(const QByteArray &v)
{
    return QString::asprintf("%d.%d.%d", uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]));
}

bool isTx(const Unit &u) { return u.side == 1; }

// ------------------------------------------------------------ reads

// An item read while what it fills is not all retrieved.  The presence of
// the device is checked first (always, or only where the row applies).
struct SettingRead {
    // Both checking modes run before the test for already retrieved items, so a lost device ends
    // the pass even when the row has nothing left to read.
    enum Presence { NoCheck, Always, IfApplies };
    // The row is skipped once all of these are retrieved; a single missing one is enough to run
    // the read.
    DeviceState::Items items;
    Presence presence;
    bool (*applies)(const Unit &);  // null: every unit
    // A request the device refuses still returns true in the table's functions: the item just
    // stays unread and is tried again on a later pass.
    bool (*read)(Context &c);       // false: the device went away
};

// Unlike the table reads, a failed request returns false here. The callers run this one directly,
// since the first byte of the result decides whether the radio rows run at all.
bool readRadio1Version(Context &c)
{
    uint8_t version[3] = {};
    if (c.m.radio.readVersion1(version) != 0)
        return false;
    c.m.state.storeVersion(DeviceState::Radio1Version, QByteArray(reinterpret_cast<const char *>(version), 3));
    *c.mask |= InfoRadio1Version;
    return true;
}

// The 28-byte table of the models that keep one, per side.
bool readChannelTable28(Context &c)
{
    // Without a side of 1 or 2 there is no parameter number to ask for. The items stay unread and
    // the pass goes on.
    if (c.unit.side != 1 && c.unit.side != 2)
        return true;
    uint8_t table[28] = {};
    int length = 28;
    if (c.m.radio.paramRead(c.unit.side == 1 ? 0x7F : 0x76, table, &length) == 0) {
        // The 28 bytes are padded with zeros to the common table size while the count stays 28.
        // Bandwidth is marked as retrieved along with the channels, because these models have no
        // separate bandwidth read and the row would otherwise never count as complete.
        c.m.state.storeChannels(
            {QByteArray(reinterpret_cast<const char *>(table), 28).leftJustified(DeviceState::ChannelTableSize, '\0'),
             28},
            DeviceState::Bandwidth);
        *c.mask |= InfoFreqChannels;
    }
    return true;
}

// Second generation: an API transmitter keeps its bandwidth and a table
// of its own; a receiver has nothing to read.
bool readChannelParameters(Context &c)
{
    *c.mask |= InfoSide;
    const int id = c.unit.modelId;
    // Wider than keepsChannelTable28(), which accepts only 621 to 634 and serves the
    // first-generation table.
    const bool tableModel = (id >= 1289 && id <= 1291) || (id >= 621 && id <= 634);
    if (c.unit.apiModel) {
        if (!c.m.host.stillPresent())
            return false;
        if (c.unit.side == 1) {
            // The row runs when either item is missing, so each is tested on its own and a value
            // already held is not requested twice.
            if (!c.m.state.retrieved(DeviceState::Bandwidth)) {
                uint8_t bw = 0;
                int length = 1;
                // An answer without data is treated like a failed one and leaves the item unread.
                if (c.m.radio.paramRead(0x5D, &bw, &length) == 0 && length >= 1)
                    c.m.state.storeByte(DeviceState::Bandwidth, bw);
            }
            if (!c.m.state.retrieved(DeviceState::Channels)) {
                uint8_t table[DeviceState::ChannelTableSize] = {};
                int length = DeviceState::ChannelTableSize;
                if (c.m.radio.paramRead(0x16B, table, &length) == 0) {
                    // The reported length becomes the channel count, held to 0..ChannelTableSize
                    // so that it can't point past the end of the stored table.
                    c.m.state.storeChannels({QByteArray(reinterpret_cast<const char *>(table),
                                                        DeviceState::ChannelTableSize),
                                             qBound(0, length, DeviceState::ChannelTableSize)});
                    *c.mask |= InfoFreqChannels;
                }
            }
        } else if (c.unit.side == 2) {
            // Marking both items without storing a value keeps runReads() from entering this row
            // again until one of them is forgotten.
            c.m.state.setRetrieved(DeviceState::Bandwidth | DeviceState::Channels);
        }
    } else if (tableModel) {
        if (!c.m.host.stillPresent())
            return false;
        // The result can be ignored because that function returns true on every path.
        readChannelTable28(c);
    }
    return true;
}

// API models read the region from 0x57 and writeRegion() sets it through 0x58; the others use 0x01
// in both directions.
bool readRegion(Context &c)
{
    uint8_t region = 0;
    int length = 1;
    if (c.m.radio.paramRead(c.unit.apiModel ? 0x57 : 0x01, &region, &length) == 0 && length >= 1) {
        c.m.state.storeByte(DeviceState::Region, region);
        *c.mask |= InfoRegion;
    }
    return true;
}

bool readTxName(Context &c)
{
    // Zeroed first, because the whole buffer is stored whatever length the device reports.
    uint8_t name[DeviceState::TxNameSize] = {};
    int length = DeviceState::TxNameSize;
    const int rc = c.unit.apiModel ? c.m.radio.paramRead(0x15A, name, &length) : c.m.radio.readTxName(name);
    if (rc == 0) {
        c.m.state.storeTxName(QByteArray(reinterpret_cast<const char *>(name), DeviceState::TxNameSize));
        *c.mask |= InfoTxName;
    }
    return true;
}

bool readHighQuality(Context &c)
{
    uint8_t mode = 0;
    int length = 1;
    if (c.m.radio.paramRead(0x7C, &mode, &length) == 0 && length >= 1) {
        c.m.state.storeByte(DeviceState::HighQuality, mode);
        *c.mask |= InfoHighQuality;
    }
    return true;
}

// Four numbers through the pass-through; a Radio 1 connection tells three.
bool readRadio2Version(Context &c)
{
    uint8_t version[4] = {};
    if (c.m.radio.readVersion2(version) == 0) {
        // The fourth byte is overwritten whatever the read left there, so version 1.2.3 is stored
        // as 1, 2, 3, 255.
        if (c.m.link.mode() == Radio1Device)
            version[3] = 255;
        c.m.state.storeVersion(DeviceState::Radio2Version, QByteArray(reinterpret_cast<const char *>(version), 4));
        *c.mask |= InfoRadio2Version;
    }
    return true;
}

// Only the second-generation pass fills this field. readFirstGeneration() leaves it false, so its
// rows must not use this test.
bool sideKnown(const Unit &u) { return u.sideKnown; }
bool highQualityTx(const Unit &u)
{
    return isTx(u) && hasHighQualityMode(u.modelId);
}
bool keepsChannelTable28(const Unit &u) { return u.modelId >= 621 && u.modelId <= 634; }

// What follows the radio 1 version, once its first number is not 0.
const SettingRead kSecondGenerationReads[] = {
    {DeviceState::Channels | DeviceState::Bandwidth, SettingRead::NoCheck, sideKnown, readChannelParameters},
    {DeviceState::Region, SettingRead::Always, nullptr, readRegion},
    {DeviceState::TxName, SettingRead::Always, isTx, readTxName},
    {DeviceState::HighQuality, SettingRead::NoCheck, highQualityTx, readHighQuality},
    {DeviceState::Radio2Version, SettingRead::NoCheck, nullptr, readRadio2Version},
};

// The side is no condition for the rows here: readChannelTable28() itself does nothing while the
// side is neither 1 nor 2.
const SettingRead kFirstGenerationReads[] = {
    {DeviceState::Channels, SettingRead::IfApplies, keepsChannelTable28, readChannelTable28},
    {DeviceState::Region, SettingRead::Always, nullptr, readRegion},
    {DeviceState::Radio2Version, SettingRead::Always, nullptr, readRadio2Version},
};

// Runs the rows in table order. False means that the device was found gone or a read gave up; the
// callers then leave the pass without reporting the mask.
template <size_t N>
bool runReads(const SettingRead (&rows)[N], Context &c)
{
    for (const SettingRead &row : rows) {
        if (row.presence == SettingRead::Always && !c.m.host.stillPresent())
            return false;
        if (row.applies && !row.applies(c.unit))
            continue;
        // Units the row does not apply to have been skipped by now, so they cost no presence
        // check.
        if (row.presence == SettingRead::IfApplies && !c.m.host.stillPresent())
            return false;
        if (c.m.state.retrieved(row.items))
            continue;
        if (!row.read(c))
            return false;
    }
    return true;
}

// ------------------------------------------------------------ writes

int writeRegion(Context &c)
{
    const uint8_t region = c.m.parameters.region();
    // The other models need just this one write; the power and channel steps below are for API
    // models.
    if (!c.unit.apiModel)
        return c.m.radio.paramWrite(0x01, &region, 1);
    const int rc = c.m.radio.paramWrite(0x58, &region, 1);
    // Only the region write decides the outcome. The results of the writes that follow are
    // ignored.
    if (rc != 0)
        return rc;
    // The region's power, and the channel choice back to automatic.
    const int side = c.unit.side;
    // Region 15 gives 90 on side 1 and 120 otherwise; every other region gives 180 on side 1 and
    // 200 otherwise.
    const uint8_t power = region == 15 ? (side == 1 ? 90 : 120) : (side == 1 ? 180 : 200);
    c.m.radio.paramWrite(0x166, &power, 1);
    if (side == 1) {
        c.m.parameters.setBandwidth(0);
        // The device is written to only when the last known bandwidth differs from 0, while the
        // requested value is reset in either case.
        if (c.m.state.byteValue(DeviceState::Bandwidth) != 0) {
            const uint8_t zero = 0;
            c.m.radio.paramWrite(0x67, &zero, 1);
        }
    }
    // These are the same three bytes writeChannels() sends for an empty channel choice.
    const uint8_t table[3] = {1, 0xFF, 0xFF};
    // The parameters keep the table without its leading 1, since writeChannels() puts that byte in
    // front itself. Hence two bytes of 0xFF, zero padding and a count of 2.
    c.m.parameters.setChannels(
        QByteArray(reinterpret_cast<const char *>(table + 1), 2).leftJustified(DeviceState::ChannelTableSize, '\0'),
        2);
    c.m.radio.paramWrite(0x167, table, 3);
    return 0;
}

int writeFanMode(Context &c)
{
    return c.m.commands.apiFanMode(c.m.parameters.fanMode());
}

int writeAudioPhase(Context &c)
{
    return c.m.commands.apiAudioPhaseWrite(c.m.parameters.audioPhase());
}

int writeTxName(Context &c)
{
    const QByteArray name = c.m.parameters.txName();
    // Neither call depends on the length of the name: the API write sends TxNameSize bytes and the
    // other passes a bare pointer. The parameter must therefore hold the full, padded size.
    return c.unit.apiModel ? c.m.radio.paramWrite(0x159, bytesOf(name), DeviceState::TxNameSize)
                           : c.m.radio.writeTxName(bytesOf(name));
}

int writeHighQuality(Context &c)
{
    const uint8_t mode = c.m.parameters.highQuality();
    return c.m.radio.paramWrite(0x7C, &mode, 1);
}

// API models: a length byte of 1, then the chosen channels (none: both
// bands automatic), and the bandwidth where it changes.  The others: the
// 28-byte table of their side.
int writeChannels(Context &c)
{
    const SettingParameters::Channels requested = c.m.parameters.channels();
    if (c.unit.apiModel) {
        // With a count of 2 and a table starting 3, 7 the bytes sent are 1, 3, 7. The array
        // literal is given its length explicitly.
        const QByteArray table = requested.count == 0 ? QByteArray("\x01\xFF\xFF", 3)
                                                      : QByteArray(1, '\x01') + requested.table.left(requested.count);
        uint8_t bandwidth = requested.bandwidth;
        // Sent only if it differs from the last known bandwidth, and before the table. Its result
        // is ignored; the table write alone decides success.
        if (bandwidth != c.m.state.byteValue(DeviceState::Bandwidth))
            c.m.radio.paramWrite(0x67, &bandwidth, 1);
        return c.m.radio.paramWrite(0x167, bytesOf(table), table.size());
    }
    // No parameter exists for an unknown side. The failure makes serve() drop all other pending
    // requests too.
    if (c.unit.side != 1 && c.unit.side != 2)
        return 1;
    // Sends 28 bytes whatever the count says, so the requested table must be at least that long.
    // The parameter numbers are those readChannelTable28() reads from.
    return c.m.radio.paramWrite(c.unit.side == 1 ? 0x7F : 0x76, bytesOf(requested.table), 28);
}

int sendIrKey(Context &c)
{
    return c.m.radio.sendIrKey(c.m.parameters.irKey());
}

// The outcome is in the log only; the request itself always succeeds.
int runConsoleCommand(Context &c)
{
    DiagnosticConsole::Device device;
    // Taken from the link, because Unit does not carry the connection mode.
    device.firstGeneration = c.m.link.mode() == Radio1Device;
    device.modelId = c.m.link.modelRecord().modelId;
    device.side = c.m.state.side();
    c.m.console.run(c.m.parameters.consoleCommand(), device);
    return 0;
}

int writeFlashFilesystem(Context &c)
{
    c.m.log.log(QStringLiteral("Upgrade Status - Writing Flash Filesystem\n"));
    LutPresetStore *store = c.m.parameters.lutStore();
    // A missing store counts as a failure, and any nonzero result of the flash write is reported
    // as 1.
    return store && writeFlashArea(c.m.commands, store) == 0 ? 0 : 1;
}

using W = SettingWrite;

// The rows are served from top to bottom, so their order is the order of execution. A row that
// fails also cancels the requests of the rows below it.
const SettingWrite kSecondGenerationWrites[] = {
    {InfoRegion, writeRegion, DeviceState::Region, 0, W::ApplyStep},
    {InfoFanMode, writeFanMode, DeviceState::Fan, 0, 0},
    {InfoAudioPhase, writeAudioPhase, DeviceState::Audio, 0, 0},
    {InfoTxName, writeTxName, DeviceState::TxName, 0, W::SettingsChangedOnApi},
    {quint32(InfoHighQuality), writeHighQuality, DeviceState::HighQuality, 0, W::RadioRestart},
    {InfoFreqChannels, writeChannels, DeviceState::Channels | DeviceState::Bandwidth, 0, W::ApplyStep},
    {InfoIrKey, sendIrKey, 0, 0, 0},
    {InfoConsoleCommand, runConsoleCommand, 0, 0, 0},
    {InfoFlashWrite, writeFlashFilesystem, 0, 0, 0},
};

// Fan and audio do not exist on these devices.  The other bits are not
// served here: they stay pending until the device is closed.
const SettingWrite kFirstGenerationWrites[] = {
    {InfoRegion, writeRegion, DeviceState::Region, 0, W::RadioRestart},
    {InfoFanMode, nullptr, DeviceState::Fan, 0, 0},
    {InfoAudioPhase, nullptr, 0, DeviceState::Audio, 0},
    {InfoFreqChannels, writeChannels, DeviceState::Channels | DeviceState::Bandwidth, 0, W::RadioRestart},
    {InfoIrKey, sendIrKey, 0, 0, 0},
    {InfoConsoleCommand, runConsoleCommand, 0, 0, 0},
};

// After a region or channel change.  A transmitter takes it from the
// controller or a radio restart; a receiver restarts its radio.
void applySettingsStep(Context &c)
{
    // Side and model are looked up again here instead of being taken from c.unit. Any side other
    // than 1 or 2 does nothing.
    const int side = c.m.state.side();
    const int modelId = c.m.link.modelRecord().modelId;
    if (side == 1) {
        if (isApiModel(modelId))
            c.m.commands.apiSettingsChanged();
        else
            c.m.radio.restart();
    } else if (side == 2) {
        // Receivers above this model number are told through the controller first, and their radio
        // is still restarted afterwards.
        if (modelId > 1263)
            c.m.commands.apiSettingsChanged();
        c.m.radio.restart();
    }
}

}  // namespace

// ------------------------------------------------------------ the passes

void DeviceSettings::serve(const SettingWrite *begin, const SettingWrite *end, const Unit &unit)
{
    // Write functions get no mask, so a function that reports through c.mask must not be used in a
    // write row.
    Context c{m, unit, nullptr};
    for (const SettingWrite *row = begin; row != end; ++row) {
        // Tested afresh for each row, which is what lets the clear() after a failure cancel the
        // rows still to come.
        if (!m.requests.pending(row->bit))
            continue;
        if (!row->write) {
            m.requests.done(row->bit);
            m.state.forget(row->forgets);
            m.state.setRetrieved(row->marksRetrieved);
            continue;
        }
        if (row->write(c) != 0) {
            // Whatever else was asked for is dropped with it.
            m.requests.clear();
            // Reported once, for the failed row; the requests dropped with it get no result of
            // their own.
            m.host.settingFinished(false, int(row->bit));
            continue;
        }
        // The bit is cleared and success reported before any follow-up runs, so the result covers
        // the write alone and not the restart after it.
        m.requests.done(row->bit);
        m.host.settingFinished(true, int(row->bit));
        m.state.forget(row->forgets);
        if (row->followUps & SettingWrite::ApplyStep)
            applySettingsStep(c);
        if (row->followUps & SettingWrite::RadioRestart)
            m.radio.restart();
        if ((row->followUps & SettingWrite::SettingsChangedOnApi) && unit.apiModel)
            m.commands.apiSettingsChanged();
        // A Radio 1 link that did not come back from the restart.
        if (!m.link.isConnected())
            return;
    }
}

// Unit::sideKnown stays false here; the write functions look at side itself.
void DeviceSettings::serveSecondGeneration()
{
    Unit unit;
    unit.modelId = m.link.modelRecord().modelId;
    unit.apiModel = isApiModel(unit.modelId);
    unit.side = m.state.side();
    serve(std::begin(kSecondGenerationWrites), std::end(kSecondGenerationWrites), unit);
}

// apiModel stays false, which sends the shared write functions down their plain branch: the region
// through 0x01 and the channels as a 28-byte table.
void DeviceSettings::serveFirstGeneration()
{
    Unit unit;
    unit.modelId = m.link.modelRecord().modelId;
    unit.side = m.state.side();
    serve(std::begin(kFirstGenerationWrites), std::end(kFirstGenerationWrites), unit);
}

void DeviceSettings::readSecondGeneration()
{
    int mask = 0;
    // Holds the result of the latest read attempted, not of all of them: a failed controller
    // version followed by a good USB driver version leaves it true. Items already retrieved do not
    // change it.
    bool lastReadOk = true;

    // Model record.
    bool modelOk = false;
    const bool overridden = m.state.modelOverridden();
    if (!overridden && !m.state.retrieved(DeviceState::Model)) {
        modelOk = m.commands.readIdentity() == 0;
        lastReadOk = modelOk;
        // Cleared again below when the read succeeded, so it stays set after a failed one. If the
        // model is overridden by the next pass, the other branch then accepts the override as the
        // model.
        m.state.setModelReadAttempted(true);
    } else if (overridden && m.state.modelReadAttempted()) {
        modelOk = true;
    }
    if (modelOk) {
        m.link.resetConnectAttempts();
        m.state.setRetrieved(DeviceState::Model);
        m.state.setModelReadAttempted(false);
        mask = InfoModel;
        // This uses the side the state holds at this point; readRadioSecondGeneration() settles it
        // only later in the pass.
        if (m.state.side() == 1) {
            // An audio value that is already retrieved is not read again, but its bit is still
            // reported together with the model.
            bool audioOk = m.state.retrieved(DeviceState::Audio);
            if (!audioOk) {
                uint8_t mode = 0;
                audioOk = m.commands.apiAudioPhaseRead(&mode) == 0;
                lastReadOk = audioOk;
                if (audioOk)
                    m.state.storeByte(DeviceState::Audio, mode);
            }
            if (audioOk)
                mask = InfoModel | InfoAudioPhase;
        }
    }

    // Built after the identity step so that the rest of the pass uses the current model record.
    // The side fields are filled in by readRadioSecondGeneration().
    Unit unit;
    unit.modelId = m.link.modelRecord().modelId;
    unit.apiModel = isApiModel(unit.modelId);

    // Component versions the model has.
    bool hasController = false, hasUsbDriver = false, hasVideoProcessor = false;
    modelUpgradeRows(unit.modelId, &hasController, &hasUsbDriver, &hasVideoProcessor);
    // Pairs each version with the member function that reads it, so one loop can serve all of
    // them.
    struct Component {
        bool has;
        DeviceState::Item item;
        int (ApiCommands::*read)(QByteArray *);
        int bit;
    };
    const Component components[] = {
        {hasController, DeviceState::ControllerVersion, &ApiCommands::readControllerVersion, InfoControllerVersion},
        {hasVideoProcessor, DeviceState::VideoProcessorVersion, &ApiCommands::readVideoProcessorVersion,
         InfoVideoProcessorVersion},
        {hasUsbDriver, DeviceState::UsbDriverVersion, &ApiCommands::readUsbDriverVersion, InfoUsbDriverVersion},
    };
    for (const Component &component : components) {
        if (!component.has)
            continue;
        // Checked even if the version is already held. Leaving here skips the final report; the
        // host has already closed the lost device.
        if (!m.host.stillPresent())
            return;
        if (!m.state.retrieved(component.item)) {
            QByteArray version;
            lastReadOk = (m.commands.*component.read)(&version) == 0;
            if (lastReadOk) {
                m.state.storeVersion(component.item, version);
                mask |= component.bit;
            }
        }
    }

    // The radio behind the pass-through: its version first; a radio that
    // does not answer five times in a row gets its trace switched.
    if (!m.host.stillPresent())
        return;
    bool radioReads = true;
    // Written to register 0x169 after a good version read and after every fifth failure in a row;
    // the two calls differ only in their last argument.
    const uint8_t trace[2] = {1, 0};
    if (!m.state.retrieved(DeviceState::Radio1Version)) {
        Context c{m, unit, &mask};
        if (readRadio1Version(c)) {
            m.state.setRadioVersionFailures(0);
            m.radio.registerWrite(0x169, trace, 2, 0);
        } else {
            // Skips the radio rows for this pass, while the LUT steps below still run.
            radioReads = false;
            int failures = m.state.radioVersionFailures() + 1;
            // Failures one to four are just counted. The fifth writes the register and sets the
            // count back to 0, so the write repeats after five more.
            if (failures >= 5) {
                failures = 0;
                m.radio.registerWrite(0x169, trace, 2, 1000);
            }
            m.state.setRadioVersionFailures(failures);
        }
    } else if (!lastReadOk) {
        // The radio is reached through the controller, so after a failed read its rows wait for a
        // later pass.
        radioReads = false;
    }
    // A first version number of 0 means there is no usable radio version. It is taken from the
    // state, so it covers a version read just now as well as an earlier one.
    if (radioReads)
        radioReads = uint8_t(m.state.version(DeviceState::Radio1Version)[0]) != 0;
    if (radioReads && !readRadioSecondGeneration(&mask, unit))
        return;

    // LUT size, from video processor 2.2.0 on (text comparison).
    const QString videoVersion = versionText3(m.state.version(DeviceState::VideoProcessorVersion));
    // The stored version bytes are zeros until a first read, which gives 0.0.0 and no request.
    if (!m.state.retrieved(DeviceState::LutSize) && versionTextAtLeast(videoVersion, QStringLiteral("2.2.0"))) {
        uint8_t size = 0;
        if (m.commands.apiGetLutSize(&size) == 0) {
            // Sizes 1 to 64 are kept; 0 or 65 becomes the default. The replacement is stored as
            // retrieved, so the device is not asked again.
            if (size < 1 || size > 64)
                size = DeviceState::DefaultLutSize;
            // Only here: the window's preset store is the window's to write;
            // its rebuild takes the size from this, under the state's lock.
            m.state.storeByte(DeviceState::LutSize, size);
        }
    }

    // Presets written back after a video processor upgrade.
    if (m.state.lutRereadPending() && m.state.retrieved(DeviceState::LutSize)) {
        if (versionTextAtLeast(versionText2(m.state.version(DeviceState::ControllerVersion)), QStringLiteral("1.6"))
            && versionTextAtLeast(versionText3(m.state.version(DeviceState::VideoProcessorVersion)),
                                  QStringLiteral("2.2.0"))) {
            // Only a failure is reported from here.
            if (readLutPresetsFromDevice(m.commands, m.parameters.lutStore()) != 0)
                m.host.settingFinished(false, InfoLutReread);
        }
        // Cleared whether the presets were read, the read failed or the versions were too old, so
        // each request gets a single attempt.
        m.state.setLutRereadPending(false);
    }

    // One report carries all the bits of the pass; a pass that learned nothing stays silent.
    if (mask != 0)
        m.host.infoChanged(mask);
}

// The side, then the settings rows.  False when the device went away.
bool DeviceSettings::readRadioSecondGeneration(int *mask, const Unit &identity)
{
    Unit unit = identity;
    unit.sideKnown = m.state.retrieved(DeviceState::Side);
    if (!unit.sideKnown) {
        int side = 0;
        if (unit.apiModel) {
            // An API model's side follows from its model number, so no radio request is needed and
            // it can't fail.
            side = modelSide(unit.modelId);
            unit.sideKnown = true;
        } else {
            // If this fails, the channel row is skipped, but rows that do not ask for sideKnown
            // still run.
            unit.sideKnown = m.radio.readSide(&side) == 0;
        }
        if (unit.sideKnown) {
            m.state.storeSide(side);
            *mask |= InfoSide;
        }
    }
    // Taken from the state so that a side read in an earlier pass and one read just now are
    // treated alike.
    unit.side = m.state.side();
    Context c{m, unit, mask};
    return runReads(kSecondGenerationReads, c);
}

void DeviceSettings::readFirstGeneration()
{
    int mask = 0;
    bool radioReads = true;
    if (!m.state.retrieved(DeviceState::Side)) {
        int side = 0;
        if (m.radio.readSide(&side) == 0) {
            m.state.storeSide(side);
            mask = InfoSide;
        } else if (m.state.retrieved(DeviceState::Radio1Version)) {
            // With the version already known, a failed side read ends the radio reads of this
            // pass. With the version still unknown, the version read below is tried anyway.
            radioReads = false;
        }
    }
    Unit unit;
    unit.modelId = m.link.modelRecord().modelId;
    unit.side = m.state.side();
    Context c{m, unit, &mask};
    // Short-circuits, so a version already held costs no request.
    if (radioReads && !m.state.retrieved(DeviceState::Radio1Version))
        radioReads = readRadio1Version(c);
    if (radioReads)
        radioReads = uint8_t(m.state.version(DeviceState::Radio1Version)[0]) != 0;
    if (radioReads && !runReads(kFirstGenerationReads, c))
        return;
    if (mask != 0)
        m.host.infoChanged(mask);
}
