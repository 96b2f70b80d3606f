#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

// The 5 GHz channels offered per region, and the two encodings of the
// list of channels a device has switched off.
struct ChannelEntry {
    int frequency;  // MHz
    int bandClass;  // 0..3; 1 and 2 are DFS channels
    int pairStart;  // second generation: begins a 40 MHz pair with the next entry
};

// First generation: 40 MHz channels by centre frequency.  Codes without a
// table of their own get the table of code 4.
QVector<ChannelEntry> firstGenChannelTable(int region);
// Second generation: 20 MHz channels with their pair starts; unknown codes
// have no channels.
QVector<ChannelEntry> apiChannelTable(int region);

bool isDfsChannel(const ChannelEntry &entry);
// "5190 MHz", with "    (DFS)" for DFS channels.
QString channelLabel(int frequency, int bandClass);

// First-generation pairs: a 40 MHz channel as the indices of its two
// 20 MHz halves, and back.
quint8 firstGenLowerByte(int centre);
quint8 firstGenUpperByte(int centre);
int firstGenCentre(quint8 lower, quint8 upper);

// Second-generation units: one 20 MHz channel as frequency x 10,
// little-endian.
void appendApiUnit(QByteArray *list, int frequency);
int apiUnitFrequencyTimesTen(const QByteArray &list, int offset);

// The channel dialog's rows, without the widgets: the window shows them as
// check boxes, kitectl by their numbers.
constexpr int ChannelListSize = 52;      // a disabled list as built
constexpr int FirstGenListSize = 28;     // what a first-generation device keeps
constexpr int FirstGenMaxDisabled = 14;  // its pairs

struct ChannelRow {
    int entry;      // table entry; in the 40 MHz view the pair's first
    int frequency;  // as the row shows it (the 40 MHz centre in that view)
    int bandClass;
    bool enabled;
};

// First generation: one row per table entry, from the device's 28 bytes.
QVector<ChannelRow> firstGenChannelRows(const QVector<ChannelEntry> &table, const QByteArray &list);
// Second generation: `count` bytes of 20 MHz units; one row per entry in the
// 20 MHz view, one per pair in the 40 MHz view, where at least one pair is
// always offered as enabled.
QVector<ChannelRow> apiChannelRows(const QVector<ChannelEntry> &table, const QByteArray &list, int count,
                                   bool view20MHz);
// Whether a choice of rows may go to the device: a region without channels,
// no channel left on, or more switched off than a first-generation device
// keeps (it would drop the rest, and not do what the rows show).
enum class ChannelChoice { Ok, NoChannels, NoneEnabled, TooManyDisabled };
ChannelChoice channelChoice(const QVector<ChannelRow> &rows, bool firstGeneration);

// The switched-off channels of the rows' enabled flags, 52 bytes each (a
// first-generation device takes the first 28).
QByteArray firstGenDisabledList(const QVector<ChannelEntry> &table, const QVector<ChannelRow> &rows);
QByteArray apiDisabledList(const QVector<ChannelEntry> &table, const QVector<ChannelRow> &rows, bool encode20MHz,
                           int *countOut);
