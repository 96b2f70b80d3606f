/*
 * Turns a region code into a channel table, and converts between such a table, the rows a user
 * switches on and off, and the fixed-size byte list naming the disabled channels. Two encodings
 * exist side by side: the first-generation one stores a byte for each half of a channel, the API
 * one a 16-bit frequency for each 20 MHz channel. The row functions start with everything enabled
 * and switch off what the list names; the disabled-list functions do the reverse. Rows refer to
 * the table by index, so both directions must be given the same table.
 */
#include "channeltables.h"

namespace {

// Each first-generation entry: frequency and band class.
struct FirstGenRow {
    // Centre in MHz of the whole channel; the list stores it as two halves, 10 MHz below and
    // above.
    int frequency;
    int bandClass;
};

// Sets the pair mark to 0 in each entry, since a first-generation entry already spans both halves
// and hasPair must not join it to its neighbour.
QVector<ChannelEntry> firstGen(std::initializer_list<FirstGenRow> rows)
{
    QVector<ChannelEntry> table;
    for (const FirstGenRow &r : rows)
        table.append({r.frequency, r.bandClass, 0});
    return table;
}

}  // namespace

// Never returns an empty table: an unknown region falls back to the table of region 4.
QVector<ChannelEntry> firstGenChannelTable(int region)
{
    switch (region) {
    case 2:
        return firstGen({{5190, 0}, {5230, 0}, {5270, 1}, {5310, 1}, {5510, 1}, {5550, 1}, {5590, 1}, {5630, 1},
                         {5670, 1}});
    case 3:
        return firstGen({{5190, 0}, {5230, 0}, {5270, 1}, {5310, 1}, {5510, 1}, {5550, 1}, {5590, 2}, {5630, 2},
                         {5670, 1}});
    case 5:
        return firstGen({{5150, 0}, {5190, 0}, {5230, 0}, {5270, 0}, {5310, 0}, {5350, 0}, {5390, 0}, {5430, 0},
                         {5470, 0}, {5510, 0}, {5550, 0}, {5590, 0}, {5630, 0}, {5670, 0}, {5755, 3}, {5795, 3}});
    case 6:
        return firstGen({{5190, 0}, {5230, 0}, {5270, 1}, {5310, 1}, {5510, 1}, {5550, 1}, {5590, 1}, {5630, 1},
                         {5670, 1}, {5755, 3}, {5795, 3}});
    case 7:
        return firstGen({{5510, 1}, {5550, 1}, {5590, 1}, {5630, 1}, {5670, 1}});
    case 11:
        return firstGen({{5190, 0}, {5230, 0}, {5270, 1}, {5310, 1}, {5510, 1}, {5550, 1}, {5590, 2}, {5630, 2},
                         {5670, 1}, {5755, 3}, {5795, 3}, {5835, 3}});
    // Unlike region 6, this table leaves out 5590 and 5630.
    default:  // 4 and every code without a table of its own
        return firstGen({{5190, 0}, {5230, 0}, {5270, 1}, {5310, 1}, {5510, 1}, {5550, 1}, {5670, 1}, {5755, 3},
                         {5795, 3}});
    }
}

// A pair mark of 1 (third value) says that this entry and the next, 20 MHz higher, form one 40 MHz
// channel. The order of entries therefore matters: inserting one between a marked entry and its
// partner would pair the wrong frequencies. Entries marked 0 that follow no marked entry, such as
// 5160, exist only as 20 MHz channels.
QVector<ChannelEntry> apiChannelTable(int region)
{
    switch (region) {
    case 9:
        return {{5160, 0, 0}, {5180, 0, 1}, {5200, 0, 0}, {5220, 0, 1}, {5240, 0, 0}, {5260, 1, 1}, {5280, 1, 0},
                {5300, 1, 1}, {5320, 1, 0}, {5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 1},
                {5600, 1, 0}, {5620, 1, 1}, {5640, 1, 0}, {5660, 1, 1}, {5680, 1, 0}, {5700, 1, 0}, {5745, 3, 1},
                {5765, 3, 0}, {5785, 3, 1}, {5805, 3, 0}, {5825, 3, 1}, {5845, 3, 0}};
    case 10:
    case 11:
    case 12:
        return {{5180, 0, 1}, {5200, 0, 0}, {5220, 0, 1}, {5240, 0, 0}, {5260, 1, 1}, {5280, 1, 0}, {5300, 1, 1},
                {5320, 1, 0}, {5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 1}, {5600, 1, 0},
                {5620, 1, 1}, {5640, 1, 0}, {5660, 1, 1}, {5680, 1, 0}, {5700, 1, 0}, {5745, 3, 1}, {5765, 3, 0},
                {5785, 3, 1}, {5805, 3, 0}, {5825, 3, 0}};
    case 13:
        return {{5160, 0, 0}, {5180, 0, 1}, {5200, 0, 0}, {5220, 0, 1}, {5240, 0, 0}, {5260, 1, 1}, {5280, 1, 0},
                {5300, 1, 1}, {5320, 1, 0}, {5340, 1, 0}, {5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0},
                {5580, 1, 1}, {5600, 1, 0}, {5620, 1, 1}, {5640, 1, 0}, {5660, 1, 0}, {5680, 1, 1}, {5700, 1, 0}};
    case 14:
        return {{5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 1}, {5600, 1, 0},
                {5620, 1, 1}, {5640, 1, 0}, {5660, 1, 0}, {5680, 1, 1}, {5700, 1, 0}};
    case 15:
        return {{5745, 3, 1}, {5765, 3, 0}, {5785, 3, 1}, {5805, 3, 0}, {5825, 3, 1}, {5845, 3, 0}};
    case 16:
        return {{5180, 0, 1}, {5200, 0, 0}, {5220, 0, 1}, {5240, 0, 0}, {5260, 1, 1}, {5280, 1, 0}, {5300, 1, 1},
                {5320, 1, 0}, {5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 1}, {5600, 1, 0},
                {5620, 1, 1}, {5640, 1, 0}, {5660, 1, 1}, {5680, 1, 0}, {5700, 1, 0}};
    case 17:
        return {{5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 1}, {5600, 1, 0},
                {5620, 1, 1}, {5640, 1, 0}, {5660, 1, 1}, {5680, 1, 0}, {5700, 1, 0}};
    case 18:
        return {{5160, 0, 0}, {5180, 0, 1}, {5200, 0, 0}, {5220, 0, 1}, {5240, 0, 0}, {5260, 1, 1}, {5280, 1, 0},
                {5300, 1, 1}, {5320, 1, 0}, {5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 0},
                {5660, 1, 0}, {5680, 1, 1}, {5700, 1, 0}, {5745, 3, 1}, {5765, 3, 0}, {5785, 3, 1}, {5805, 3, 0},
                {5825, 3, 0}};
    case 19:
        return {{5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 0}, {5660, 1, 0}, {5680, 1, 1},
                {5700, 1, 0}, {5745, 3, 1}, {5765, 3, 0}, {5785, 3, 1}, {5805, 3, 0}, {5825, 3, 0}};
    case 20:
        return {{5180, 0, 1}, {5200, 0, 0}, {5220, 0, 1}, {5240, 0, 0}, {5260, 1, 1}, {5280, 1, 0}, {5300, 1, 1},
                {5320, 1, 0}, {5500, 1, 1}, {5520, 1, 0}, {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 0}, {5660, 1, 1},
                {5680, 1, 0}, {5700, 1, 0}, {5745, 3, 1}, {5765, 3, 0}, {5785, 3, 1}, {5805, 3, 0}};
    case 21:
        return {{5260, 1, 1}, {5280, 1, 0}, {5300, 1, 1}, {5320, 1, 0}, {5500, 1, 1}, {5520, 1, 0},
                {5540, 1, 1}, {5560, 1, 0}, {5580, 1, 0}, {5660, 1, 1}, {5680, 1, 0}, {5700, 1, 0},
                {5745, 3, 1}, {5765, 3, 0}, {5785, 3, 1}, {5805, 3, 0}};
    // An unknown region gets no channels here, which channelChoice later reports as NoChannels.
    default:
        return {};
    }
}

// Classes 1 and 2 both count as DFS; channelLabel repeats this test and has to change with it.
bool isDfsChannel(const ChannelEntry &entry)
{
    return entry.bandClass == 1 || entry.bandClass == 2;
}

QString channelLabel(int frequency, int bandClass)
{
    QString label = QStringLiteral("%1 MHz").arg(frequency);
    if (bandClass == 1 || bandClass == 2)
        label += QStringLiteral("    (DFS)");
    return label;
}

// Encodes the 20 MHz half centred 10 MHz below `centre`, in 5 MHz steps from 4900: for 5190 the
// half is 5180, giving 280 / 5 = 56.
quint8 firstGenLowerByte(int centre)
{
    return quint8((centre - 4910) / 5);
}

// The half 10 MHz above the centre: for 5190 it is 5200, giving 300 / 5 = 60.
quint8 firstGenUpperByte(int centre)
{
    return quint8((centre - 4890) / 5);
}

// Inverse of the two functions above, as the mean of both halves: 56 and 60 give (5180 + 5200) / 2
// = 5190. A zero pair gives 4900, which is in no table, so zero padding disables nothing.
int firstGenCentre(quint8 lower, quint8 upper)
{
    return ((lower * 5 + 4900) + (upper * 5 + 4900)) / 2;
}

// Writes tenths of a MHz, low byte first: 5180 becomes 51800 = 0xCA58, stored as 58 CA. Sixteen
// bits hold frequencies up to 6553 MHz.
void appendApiUnit(QByteArray *list, int frequency)
{
    const quint16 value = quint16(frequency * 10);
    list->append(char(value & 0xFF));
    list->append(char(value >> 8));
}

// The casts to quint8 keep bytes above 0x7F from being sign-extended where char is signed. The
// caller must make sure that `offset + 1` is inside the list.
int apiUnitFrequencyTimesTen(const QByteArray &list, int offset)
{
    return quint8(list.at(offset)) | (quint8(list.at(offset + 1)) << 8);
}

namespace {

// The bounds test lets callers read entry `i + 1` without a check of their own.
bool hasPair(const QVector<ChannelEntry> &table, int i)
{
    return table.at(i).pairStart == 1 && i + 1 < table.size();
}

// Cuts or zero-fills to exactly ChannelListSize bytes, so that short or empty input can be read at
// fixed offsets.
QByteArray padded(const QByteArray &list)
{
    return list.left(ChannelListSize).leftJustified(ChannelListSize, '\0');
}

}  // namespace

QVector<ChannelRow> firstGenChannelRows(const QVector<ChannelEntry> &table, const QByteArray &list)
{
    const QByteArray bytes = padded(list);
    QVector<bool> enabled(table.size(), true);
    // There is no count in this format, so every slot is decoded and unused ones simply match
    // nothing. The reads stay in bounds only while 2 * FirstGenMaxDisabled is at most
    // ChannelListSize.
    for (int pair = 0; pair < FirstGenMaxDisabled; ++pair) {
        const int centre = firstGenCentre(quint8(bytes.at(2 * pair)), quint8(bytes.at(2 * pair + 1)));
        for (int i = 0; i < table.size(); ++i) {
            if (table.at(i).frequency == centre) {
                enabled[i] = false;
                break;
            }
        }
    }
    QVector<ChannelRow> rows;
    for (int i = 0; i < table.size(); ++i)
        rows.append({i, table.at(i).frequency, table.at(i).bandClass, enabled.at(i)});
    return rows;
}

// `count` is the number of used bytes in `list`, not of channels. With `view20MHz` each table
// entry gets a row; otherwise each pair gets one, and entries outside a pair are not shown.
QVector<ChannelRow> apiChannelRows(const QVector<ChannelEntry> &table, const QByteArray &list, int count,
                                   bool view20MHz)
{
    const QByteArray bytes = padded(list);
    // A negative or oversized count is clamped, and the loop condition ignores the odd last byte
    // of an uneven count.
    const int units = qBound(0, count, ChannelListSize);
    QVector<bool> enabled(table.size(), true);
    for (int offset = 0; offset + 1 < units; offset += 2) {
        const int value = apiUnitFrequencyTimesTen(bytes, offset);
        for (int i = 0; i < table.size(); ++i) {
            if (table.at(i).frequency * 10 == value) {
                enabled[i] = false;
                break;
            }
        }
    }
    // In the 40 MHz view, when no entry that starts a pair is left enabled, the first pair is
    // switched on again, both halves, because its row is enabled only if both are. The result can
    // thus differ from what the list says.
    if (!view20MHz && !table.isEmpty()) {
        bool anyPairEnabled = false;
        for (int i = 0; i < table.size(); ++i)
            anyPairEnabled = anyPairEnabled || (table.at(i).pairStart == 1 && enabled.at(i));
        if (!anyPairEnabled) {
            for (int i = 0; i < table.size(); ++i) {
                if (hasPair(table, i)) {
                    enabled[i] = true;
                    enabled[i + 1] = true;
                    break;
                }
            }
        }
    }
    QVector<ChannelRow> rows;
    // A pair's row shows the centre between its halves (5180 and 5200 give 5190) but keeps the
    // index of the lower half, from which apiDisabledList finds both again. One disabled half
    // disables the whole row.
    for (int i = 0; i < table.size(); ++i) {
        const ChannelEntry &e = table.at(i);
        if (view20MHz)
            rows.append({i, e.frequency, e.bandClass, enabled.at(i)});
        else if (hasPair(table, i))
            rows.append({i, e.frequency + 10, e.bandClass, enabled.at(i) && enabled.at(i + 1)});
    }
    return rows;
}

// The empty case is tested first, as it would otherwise count as NoneEnabled. Only the first
// generation has a limit on disabled channels, the number of pairs that firstGenChannelRows reads
// back.
ChannelChoice channelChoice(const QVector<ChannelRow> &rows, bool firstGeneration)
{
    if (rows.isEmpty())
        return ChannelChoice::NoChannels;
    int enabled = 0;
    for (const ChannelRow &row : rows)
        enabled += row.enabled ? 1 : 0;
    if (enabled == 0)
        return ChannelChoice::NoneEnabled;
    if (firstGeneration && rows.size() - enabled > FirstGenMaxDisabled)
        return ChannelChoice::TooManyDisabled;
    return ChannelChoice::Ok;
}

QByteArray firstGenDisabledList(const QVector<ChannelEntry> &table, const QVector<ChannelRow> &rows)
{
    QByteArray list;
    // Stops once the list is full; further disabled rows are dropped without notice, so the limit
    // has to be checked beforehand with channelChoice.
    for (int row = 0; row < rows.size() && list.size() <= ChannelListSize - 1; ++row) {
        if (rows.at(row).enabled)
            continue;
        const int centre = table.at(rows.at(row).entry).frequency;
        list.append(char(firstGenLowerByte(centre)));
        list.append(char(firstGenUpperByte(centre)));
    }
    return list.leftJustified(ChannelListSize, '\0', true);
}

// `encode20MHz` must match the view the rows were made for: 40 MHz rows encoded as 20 MHz ones
// would list only the lower half of each pair.
QByteArray apiDisabledList(const QVector<ChannelEntry> &table, const QVector<ChannelRow> &rows, bool encode20MHz,
                           int *countOut)
{
    QByteArray list;
    for (int row = 0; row < rows.size() && list.size() <= ChannelListSize - 1; ++row) {
        if (rows.at(row).enabled)
            continue;
        const int entry = rows.at(row).entry;
        if (encode20MHz) {
            // A pair is written as two units, four bytes, and only if both fit, so the list never
            // ends with half a pair. For the row 5190 these are 5180 and 5200.
            appendApiUnit(&list, table.at(entry).frequency);
        } else if (hasPair(table, entry) && list.size() + 4 <= ChannelListSize) {
            appendApiUnit(&list, table.at(entry).frequency);
            appendApiUnit(&list, table.at(entry + 1).frequency);
        }
    }
    // Taken before the padding, so it counts only the bytes in use, the form in which
    // apiChannelRows expects its `count`.
    if (countOut)
        *countOut = list.size();
    return list.leftJustified(ChannelListSize, '\0', true);
}
