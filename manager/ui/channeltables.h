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
