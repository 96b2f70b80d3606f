// The frequency dialog alone: the rows it shows for a device's list, and
// the list it builds from the rows, in both device encodings.
#include <QCheckBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QScopeGuard>
#include <QSet>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QtTest>

#include "channeltables.h"
#include "configfreqchannelsdialog.h"

namespace {

using Freqs = QList<int>;

// The device encodings, written out here from the device's point of view
// rather than taken from the product code.
QByteArray firstGenList(const Freqs &centres)
{
    // A centre is stored as two bytes, one for each 20 MHz half, and the two differ by 4. For 5190
    // they are (5190 - 4910) / 5 = 56 and (5190 - 4890) / 5 = 60; for 5835 they are 185 and 189.
    // Values above 127 turn negative where char is signed, but the bit pattern in the list stays
    // the same.
    QByteArray list;
    for (int c : centres) {
        list.append(char((c - 4910) / 5));
        list.append(char((c - 4890) / 5));
    }
    // The field has a fixed 28 bytes, room for 14 pairs, and the unused tail is zero. A longer
    // list would not be cut, so callers pass at most 14 centres.
    return list.leftJustified(28, '\0');
}

// Each 20 MHz channel becomes a 16-bit number in units of 0.1 MHz, low byte first. 5180 gives
// 51800 = 0xCA58, stored as 58 CA. Unlike the first-generation list this one is not padded, so its
// size doubles as the byte count that the dialog expects beside it.
QByteArray apiList(const Freqs &channels)
{
    QByteArray list;
    for (int f : channels) {
        list.append(char((f * 10) & 0xFF));
        list.append(char((f * 10) >> 8));
    }
    return list;
}

}  // namespace

// Each test loads a device list into the dialog, reads the rows back through the helpers below,
// and where needed asks the dialog for the list it would send. Widgets are found by object name,
// so renaming one in the form breaks the tests at run time, not at compile time. Loading rebuilds
// the rows, which lets the cases share one dialog; the text of the select button is the exception
// and gets a dialog of its own.
class TestConfigFreqChannelsDialog : public QObject
{
    Q_OBJECT

private:
    // Owned here from initTestCase() to cleanupTestCase(). The helpers all go through this
    // pointer, so enableAllAndDisableAll() can aim them at another dialog for a while.
    ConfigFreqChannelsDialog *d = nullptr;

    // Searches the whole widget tree below the dialog. The result is null when the name or the
    // type does not match, and the callers use it unchecked.
    template <typename T>
    T *child(const char *name) const
    {
        return d->findChild<T *>(name);
    }
    QTableWidget *table() const { return child<QTableWidget>("FreqTable"); }
    // The cell holds a container widget with the check box inside it, so the box is searched for
    // below the cell widget instead of being cast from it.
    QCheckBox *box(int row) const { return table()->cellWidget(row, 1)->findChild<QCheckBox *>(); }
    QStringList labels() const
    {
        QStringList l;
        for (int r = 0; r < table()->rowCount(); ++r)
            l << table()->item(r, 0)->text();
        return l;
    }
    QList<int> uncheckedRows() const
    {
        QList<int> rows;
        for (int r = 0; r < table()->rowCount(); ++r)
            if (!box(r)->isChecked())
                rows << r;
        return rows;
    }
    bool okEnabled() const { return child<QPushButton>("applyButton")->isEnabled(); }
    // isHidden() tells the label's own state even while the dialog is not on screen, where
    // isVisible() would be false for a label that is meant to show.
    bool noneCheckedWarning() const { return !child<QLabel>("warningStatusLabel")->isHidden(); }

private slots:
    // One dialog for every case, as the window reuses its one.
    void initTestCase() { d = new ConfigFreqChannelsDialog; }
    void cleanupTestCase()
    {
        delete d;
        d = nullptr;
    }

    // Every table is well formed: ascending, known band classes, and every
    // pair start has a second half.
    void tablesWellFormed()
    {
        // Covers all one-byte region codes, including those that fall back to another table or to
        // an empty one, so a table added for a new code is checked without touching this test.
        for (int region = 0; region < 256; ++region) {
            for (const auto &t : {firstGenChannelTable(region), apiChannelTable(region)}) {
                for (int i = 0; i < t.size(); ++i) {
                    QVERIFY(t.at(i).bandClass >= 0 && t.at(i).bandClass <= 3);
                    // The order is strict, which also rules out duplicates. The round trip depends
                    // on it: the list built from the rows is compared byte for byte with one in
                    // ascending order.
                    if (i > 0)
                        QVERIFY2(t.at(i).frequency > t.at(i - 1).frequency, qPrintable(QString::number(region)));
                    // A 40 MHz row takes its second half from entry i + 1, as roundTrip() does, so
                    // a pair start in the last place would read past the table.
                    if (t.at(i).pairStart)
                        QVERIFY(i + 1 < t.size());
                }
            }
            // First-generation entries are 40 MHz centres already, so there is nothing to pair.
            for (const ChannelEntry &e : firstGenChannelTable(region))
                QCOMPARE(e.pairStart, 0);
        }
    }

    void tableFallbacks()
    {
        // The same code can have a table in one generation and not in the other: 9, 10 and 12 fall
        // back to the USA table (code 4) here but have tables of their own in the API encoding,
        // while 2 and 7 are the reverse. An unknown code gives the USA table for a
        // first-generation device and an empty table for an API device.
        const auto usa = firstGenChannelTable(4);
        for (int region : {0, 1, 8, 9, 10, 12, 255}) {
            QCOMPARE(firstGenChannelTable(region).size(), usa.size());
            QCOMPARE(firstGenChannelTable(region).last().frequency, usa.last().frequency);
        }
        for (int region : {0, 1, 2, 7, 8, 22, 255})
            QVERIFY(apiChannelTable(region).isEmpty());
        QCOMPARE(apiChannelTable(11).size(), apiChannelTable(10).size());
        QCOMPARE(apiChannelTable(12).size(), apiChannelTable(10).size());
    }

    // The rows of a first-generation list: labels with DFS marks, and the
    // channels the list switches off unchecked.
    void firstGenRows_data()
    {
        QTest::addColumn<int>("region");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QStringList>("expectedLabels");
        QTest::addColumn<QList<int>>("unchecked");
        const QStringList japanIndoors{"5190 MHz", "5230 MHz", "5270 MHz    (DFS)", "5310 MHz    (DFS)",
                                       "5510 MHz    (DFS)", "5550 MHz    (DFS)", "5590 MHz    (DFS)",
                                       "5630 MHz    (DFS)", "5670 MHz    (DFS)"};
        QTest::newRow("all zeros: everything on") << 2 << QByteArray(28, '\0') << japanIndoors << QList<int>{};
        // 5230 is stored as 64, 68 and 5630 as 144, 148; they stand at rows 1 and 7 of the table.
        QTest::newRow("two off") << 2 << firstGenList({5230, 5630}) << japanIndoors << QList<int>{1, 7};
        QTest::newRow("band class 2 is DFS, 3 is not")
            << 11 << firstGenList({5835})
            << QStringList{"5190 MHz", "5230 MHz", "5270 MHz    (DFS)", "5310 MHz    (DFS)", "5510 MHz    (DFS)",
                           "5550 MHz    (DFS)", "5590 MHz    (DFS)", "5630 MHz    (DFS)", "5670 MHz    (DFS)",
                           "5755 MHz", "5795 MHz", "5835 MHz"}
            << QList<int>{11};
        // The USA table has no 5590 and 5630, so 5755 is row 7 here, where it is row 9 in the
        // table of region 11.
        QTest::newRow("unknown code: the USA table")
            << 0 << firstGenList({5755})
            << QStringList{"5190 MHz", "5230 MHz", "5270 MHz    (DFS)", "5310 MHz    (DFS)", "5510 MHz    (DFS)",
                           "5550 MHz    (DFS)", "5670 MHz    (DFS)", "5755 MHz", "5795 MHz"}
            << QList<int>{7};
        // This table starts at 5510, so the pair for 5190 matches no row, while the pair after it
        // still switches off 5550 in row 1.
        QTest::newRow("a pair of another region is ignored")
            << 7 << firstGenList({5190, 5550})
            << QStringList{"5510 MHz    (DFS)", "5550 MHz    (DFS)", "5590 MHz    (DFS)", "5630 MHz    (DFS)",
                           "5670 MHz    (DFS)"}
            << QList<int>{1};
        QByteArray odd = firstGenList({5510});
        // Bytes 0 and 1 keep the valid pair for 5510. Read as halves, 1 would mean a centre of
        // 4910 + 5 = 4915 and 200 one of 4890 + 1000 = 5890, so the two do not even agree with
        // each other. Row 0 must still come out unchecked.
        odd[3] = char(200);  // a pair whose halves name no channel
        odd[2] = char(1);
        QTest::newRow("pairs naming no channel are ignored")
            << 7 << odd
            << QStringList{"5510 MHz    (DFS)", "5550 MHz    (DFS)", "5590 MHz    (DFS)", "5630 MHz    (DFS)",
                           "5670 MHz    (DFS)"}
            << QList<int>{0};
    }

    void firstGenRows()
    {
        QFETCH(int, region);
        QFETCH(QByteArray, list);
        QFETCH(QStringList, expectedLabels);
        QFETCH(QList<int>, unchecked);
        d->loadFirstGenChannels(list, region);
        QCOMPARE(labels(), expectedLabels);
        QCOMPARE(uncheckedRows(), unchecked);
        // All first-generation rows are 40 MHz channels, so there is no bandwidth to choose. Of
        // the two warnings the unicast and multicast one belongs to this generation. Both are
        // checked on every data row because the dialog is reused and could carry the state of an
        // earlier load.
        QVERIFY(child<QGroupBox>("BandGroupBox")->isHidden());
        QVERIFY(!child<QLabel>("unicastMulticastWarningLabel")->isHidden());
        QVERIFY(child<QLabel>("broadcastWarningLabel")->isHidden());
        for (int r = 0; r < table()->rowCount(); ++r) {
            QVERIFY(box(r)->isEnabled());
            QVERIFY(!(table()->item(r, 0)->flags() & Qt::ItemIsEditable));
        }
        // Holds for each data row because none of them switches off all channels or more than 14.
        QVERIFY(okEnabled());
    }

    // Load a device list, then build the list from the rows unchanged: the
    // dialog shows exactly the channels the device has off and gives back
    // the same list, for every region of both generations.
    void roundTrip_data()
    {
        QTest::addColumn<bool>("api");
        QTest::addColumn<int>("region");
        QTest::addColumn<int>("bandwidth");
        QTest::addColumn<int>("offCount");  // channels (20 MHz) or pairs (40 MHz) switched off
        for (int region : {2, 3, 4, 5, 6, 7, 11}) {
            const int size = firstGenChannelTable(region).size();
            // The set drops counts that coincide in a small table, so no case runs twice: 9
            // channels give 0, 1, 4 and 8. Taking size - 1 leaves one channel on and so keeps OK
            // enabled; the cap of 14 matters for the 16 channels of region 5, as the list has no
            // room for 15.
            for (int off : QSet<int>{0, 1, size / 2, qMin(size - 1, 14)})
                QTest::addRow("first gen, region %d, %d off", region, off) << false << region << 0 << off;
        }
        for (int region : {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}) {
            int pairs = 0;
            const auto t = apiChannelTable(region);
            for (const ChannelEntry &e : t)
                pairs += e.pairStart;
            // One pair has to stay on. With all pairs off the dialog reopens one by itself, and
            // the rows would no longer match the list.
            for (int off : QSet<int>{0, 1, pairs / 2, pairs - 1})
                QTest::addRow("api, region %d, 40 MHz, %d pairs off", region, off) << true << region << 0 << off;
            for (int off : QSet<int>{0, 1, int(t.size()) / 2, int(t.size()) - 1})
                QTest::addRow("api, region %d, 20 MHz, %d off", region, off) << true << region << 1 << off;
        }
    }

    void roundTrip()
    {
        QFETCH(bool, api);
        QFETCH(int, region);
        QFETCH(int, bandwidth);
        QFETCH(int, offCount);
        // Switch off every second row from the end, so that both ends of
        // the table are covered.
        if (!api) {
            const auto t = firstGenChannelTable(region);
            Freqs off;
            QList<int> rows;
            // Steps by two while the table is long enough, otherwise by one, so that offCount
            // entries are reached. With 9 channels and 4 off the indices are 8, 6, 4, 2; with 8
            // off they run from 8 down to 1. Prepending turns the backward walk into ascending
            // lists, which the comparisons need.
            for (int i = t.size() - 1; i >= 0 && off.size() < offCount; i -= (t.size() > 2 * offCount ? 2 : 1)) {
                off.prepend(t.at(i).frequency);
                rows.prepend(i);
            }
            d->loadFirstGenChannels(firstGenList(off), region);
            QCOMPARE(uncheckedRows(), rows);
            QByteArray out;
            d->firstGenDisabledList(&out);
            // The output has the fixed size of 52 bytes in both encodings: here 28 bytes of pairs
            // followed by 24 zero bytes.
            QCOMPARE(out.size(), 52);
            QCOMPARE(out.left(28), firstGenList(off));
            QCOMPARE(out.mid(28), QByteArray(24, '\0'));
            return;
        }
        const auto t = apiChannelTable(region);
        // At 20 MHz each table entry has a row; at 40 MHz a row stands for a pair start and the
        // entry after it. Region 15 has six entries and so three 40 MHz rows, at indices 0, 2 and
        // 4.
        QList<int> rowEntries;  // table index each row stands for
        for (int i = 0; i < t.size(); ++i)
            if (bandwidth == 1 || t.at(i).pairStart)
                rowEntries << i;
        Freqs off;
        QList<int> rows;
        for (int r = rowEntries.size() - 1; r >= 0 && rows.size() < offCount;
             r -= (rowEntries.size() > 2 * offCount ? 2 : 1)) {
            rows.prepend(r);
            const int i = rowEntries.at(r);
            // A 40 MHz row puts both halves into the list. They go in front together, so the list
            // stays ascending.
            if (bandwidth == 1)
                off.prepend(t.at(i).frequency);
            else
                off = Freqs{t.at(i).frequency, t.at(i + 1).frequency} + off;
        }
        const QByteArray list = apiList(off);
        // The 20 MHz view is offered in all API cases, since without the offer a device with
        // bandwidth 1 would get the 40 MHz rows.
        d->loadApiChannels(list, list.size(), region, bandwidth, true);
        QCOMPARE(d->is20MHzSelected(), bandwidth == 1);
        QCOMPARE(table()->rowCount(), rowEntries.size());
        QCOMPARE(uncheckedRows(), rows);
        QByteArray out;
        int count = -1;
        d->apiDisabledList(&out, &count, bandwidth == 1);
        QCOMPARE(out.size(), 52);
        // The count is in bytes, not channels: two for a 20 MHz channel, four for a pair.
        QCOMPARE(count, list.size());
        QCOMPARE(out.left(count), list);
        QCOMPARE(d->selectedBandwidth(), quint8(bandwidth));
        QVERIFY(okEnabled());
    }

    void fortyMHzRowIsThePairCentre()
    {
        // The row label lies 10 MHz above the pair start: the pair 5180 and 5200 is shown as 5190,
        // and the last pair, 5785 and 5805, as 5795.
        d->loadApiChannels(QByteArray(), 0, 10, 0, false);
        QCOMPARE(labels().first(), QString("5190 MHz"));
        QCOMPARE(labels().at(2), QString("5270 MHz    (DFS)"));
        QCOMPARE(labels().last(), QString("5795 MHz"));  // 5825 starts no pair in this region
        box(0)->setChecked(false);
        QByteArray out;
        int count = 0;
        d->apiDisabledList(&out, &count, false);
        QCOMPARE(count, 4);
        // Unchecking the one row writes both halves: 51800 = 0xCA58 and 52000 = 0xCB20, low byte
        // first.
        QCOMPARE(out.left(4), QByteArray("\x58\xCA\x20\xCB", 4));
    }

    // At least one 40 MHz channel is always offered as enabled.
    void fortyMHzNeverOpensAllOff_data()
    {
        QTest::addColumn<int>("region");
        QTest::addColumn<int>("reopenedRow");
        QTest::addColumn<Freqs>("alsoOff");
        QTest::newRow("first entry starts a pair") << 10 << 0 << Freqs{};
        // 5160 has no partner in this table, so it gets no 40 MHz row and the first pair is still
        // row 0.
        QTest::newRow("first pair after a single channel") << 9 << 0 << Freqs{5160};
        QTest::newRow("second halves off too") << 15 << 0 << Freqs{5765, 5805, 5845};
    }

    void fortyMHzNeverOpensAllOff()
    {
        QFETCH(int, region);
        QFETCH(int, reopenedRow);
        QFETCH(Freqs, alsoOff);
        // Without alsoOff the list names just the first half of each pair, and the rows still come
        // out unchecked: one half off is enough. With alsoOff in front the list is not in
        // ascending order, so loading must not depend on the order either.
        Freqs off = alsoOff;
        for (const ChannelEntry &e : apiChannelTable(region))
            if (e.pairStart)
                off << e.frequency;
        const QByteArray list = apiList(off);
        d->loadApiChannels(list, list.size(), region, 0, false);
        QList<int> expected;
        for (int r = 0; r < table()->rowCount(); ++r)
            if (r != reopenedRow)
                expected << r;
        QCOMPARE(uncheckedRows(), expected);
        QVERIFY(okEnabled());
    }

    void twentyMHzViewMayOpenAllOff()
    {
        // In the 20 MHz view nothing is reopened. All six rows of region 15 stay unchecked, and
        // the dialog blocks OK and shows the warning until one is checked.
        Freqs off;
        for (const ChannelEntry &e : apiChannelTable(15))
            off << e.frequency;
        const QByteArray list = apiList(off);
        d->loadApiChannels(list, list.size(), 15, 1, true);
        QCOMPARE(uncheckedRows().size(), 6);
        QVERIFY(!okEnabled());
        QVERIFY(noneCheckedWarning());
    }

    // The 20 MHz view is offered only to a device that uses it, and then the
    // rows, the list and the bandwidth byte all follow the view.
    void bandwidthViews_data()
    {
        QTest::addColumn<int>("bandwidth");
        QTest::addColumn<bool>("offer20MHz");
        QTest::addColumn<bool>("twentyShown");
        QTest::addColumn<int>("rows");
        QTest::newRow("40 MHz device") << 0 << false << false << 3;
        QTest::newRow("20 MHz device") << 1 << true << true << 6;
        QTest::newRow("20 MHz not offered: the 40 MHz view") << 1 << false << false << 3;
        // The offer decides whether the 20 MHz button is there; the device's bandwidth decides
        // which view opens. Region 15 has six channels in three pairs, so the row count tells the
        // views apart.
        QTest::newRow("40 MHz device, 20 MHz offered") << 0 << true << true << 3;
    }

    void bandwidthViews()
    {
        QFETCH(int, bandwidth);
        QFETCH(bool, offer20MHz);
        QFETCH(bool, twentyShown);
        QFETCH(int, rows);
        d->loadApiChannels(QByteArray(), 0, 15, bandwidth, offer20MHz);
        auto *forty = child<QRadioButton>("Band40MHzRadioButton");
        auto *twenty = child<QRadioButton>("Band20MHzRadioButton");
        QVERIFY(!child<QGroupBox>("BandGroupBox")->isHidden());
        QCOMPARE(!twenty->isHidden(), twentyShown);
        QCOMPARE(table()->rowCount(), rows);
        const bool in20 = rows == 6;
        QCOMPARE(d->is20MHzSelected(), in20);
        QCOMPARE(twenty->isChecked(), in20);
        QCOMPARE(forty->isChecked(), !in20);
        // The same row number stands for different channels: row 1 is 5765 alone in the 20 MHz
        // view and the pair 5785, 5805 in the 40 MHz view.
        box(1)->setChecked(false);
        QByteArray out;
        int count = 0;
        d->apiDisabledList(&out, &count, d->is20MHzSelected());
        QCOMPARE(out.left(count), in20 ? apiList({5765}) : apiList({5785, 5805}));
        // The byte follows the view, not the value that was loaded: a device with bandwidth 1 that
        // gets the 40 MHz view is sent 0.
        QCOMPARE(d->selectedBandwidth(), quint8(in20 ? 1 : 0));
    }

    void switchingViewsDropsUnsavedChanges()
    {
        const QByteArray list = apiList({5500, 5520});
        d->loadApiChannels(list, list.size(), 14, 0, true);
        // 5500 and 5520 form the first pair of region 14: row 0 at 40 MHz, rows 0 and 1 at 20 MHz.
        // Each switch rebuilds the rows from the loaded list, so the change to row 2 below is gone
        // even after switching back.
        QCOMPARE(uncheckedRows(), QList<int>{0});
        box(2)->setChecked(false);
        QTest::mouseClick(child<QRadioButton>("Band20MHzRadioButton"), Qt::LeftButton);
        QVERIFY(d->is20MHzSelected());
        QCOMPARE(uncheckedRows(), (QList<int>{0, 1}));
        QTest::mouseClick(child<QRadioButton>("Band40MHzRadioButton"), Qt::LeftButton);
        QVERIFY(!d->is20MHzSelected());
        QCOMPARE(uncheckedRows(), QList<int>{0});
    }

    void enableAllAndDisableAll()
    {
        ConfigFreqChannelsDialog *shared = d;
        // The test starts from the text of a newly made dialog, and the shared one may already
        // have been clicked.
        ConfigFreqChannelsDialog fresh;
        d = &fresh;
        // A failing check returns from the function at once. The guard then puts the shared dialog
        // back, and being declared after fresh it does so before fresh is destroyed.
        auto restore = qScopeGuard([&] { d = shared; });
        auto *select = child<QPushButton>("selectButton");
        d->loadFirstGenChannels(QByteArray(28, '\0'), 4);
        // The text names what the next click does and does not depend on the boxes: it starts as
        // "Enable All" although all channels are on, and the first click merely changes the text.
        QCOMPARE(select->text(), QString("Enable All"));
        QTest::mouseClick(select, Qt::LeftButton);
        QVERIFY(uncheckedRows().isEmpty());
        QCOMPARE(select->text(), QString("Disable All"));
        QTest::mouseClick(select, Qt::LeftButton);
        QCOMPARE(uncheckedRows().size(), 9);
        QCOMPARE(select->text(), QString("Enable All"));
        QVERIFY(!okEnabled());
        QVERIFY(noneCheckedWarning());
        box(4)->setChecked(true);
        QVERIFY(okEnabled());
        QVERIFY(!noneCheckedWarning());
        // The text survives a reopening.
        QTest::mouseClick(select, Qt::LeftButton);
        // The click before this one enabled everything and left "Disable All". Loading a list with
        // 5190 off changes the rows but not the text.
        d->loadFirstGenChannels(firstGenList({5190}), 4);
        QCOMPARE(select->text(), QString("Disable All"));
    }

    // A first-generation device keeps 14 switched-off channels: the dialog
    // refuses to show more than it can send.
    void firstGenLimitOfFourteen()
    {
        // Region 5 has 16 channels, enough to go past the 14 pairs that fit in 28 bytes.
        d->loadFirstGenChannels(QByteArray(28, '\0'), 5);
        QCOMPARE(table()->rowCount(), 16);
        auto *limit = child<QLabel>("disabledLimitLabel");
        for (int r = 0; r < 14; ++r)
            box(r)->setChecked(false);
        QVERIFY(okEnabled());
        QVERIFY(limit->isHidden());
        QByteArray out;
        d->firstGenDisabledList(&out);
        // Rows 0 to 13 are off and packed in order, so the fourteenth pair starts at byte 2 * 13 =
        // 26. Its first byte is (5670 - 4910) / 5 = 152.
        QCOMPARE(out.at(26), char((5670 - 4910) / 5));  // row 13, the fourteenth off
        box(14)->setChecked(false);
        QVERIFY(!okEnabled());
        QVERIFY(!limit->isHidden());
        // The limit is on the number of channels, so re-enabling one of the earlier rows is enough
        // to get back to 14.
        box(3)->setChecked(true);
        QVERIFY(okEnabled());
        QVERIFY(limit->isHidden());
    }

    void listCountsOutsideTheUnits_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("unchecked");
        QTest::newRow("odd count: the half unit is ignored") << 3 << QList<int>{0};
        QTest::newRow("count beyond the list: all 52 bytes") << 200 << QList<int>{0, 2, 4};
        QTest::newRow("negative count: nothing") << -4 << QList<int>{};
    }

    void listCountsOutsideTheUnits()
    {
        QFETCH(int, count);
        QFETCH(QList<int>, unchecked);
        // The list fills all 52 bytes: 5745 and 5785 at the start, 5825 in the last two, and zeros
        // between that name no channel. A count of 3 covers 5745 and half of 5785, leaving row 0
        // off; a count of 200 is held to 52 and also finds 5825, which is row 4.
        QByteArray list = apiList({5745, 5785});
        list = list.leftJustified(50, '\0') + apiList({5825});
        d->loadApiChannels(list, count, 15, 1, true);
        QCOMPARE(uncheckedRows(), unchecked);
    }

    // The operator is told to set the region, not to enable a channel.
    void unknownApiRegionOffersNothing()
    {
        d->loadApiChannels(QByteArray(), 0, 0, 0, false);
        QCOMPARE(table()->rowCount(), 0);
        QVERIFY(!okEnabled());
        QVERIFY(!noneCheckedWarning());
        QVERIFY(!child<QLabel>("noChannelsLabel")->isHidden());
        // Loading a known region afterwards must clear the message again, as the same dialog
        // serves the next device.
        d->loadApiChannels(QByteArray(), 0, 10, 0, false);
        QVERIFY(child<QLabel>("noChannelsLabel")->isHidden());
        QVERIFY(okEnabled());
    }

    void tableLayout()
    {
        // Region 9 at 20 MHz has more than five rows, so row 5 exists; rowHeight() gives 0 for a
        // row that does not.
        d->loadApiChannels(QByteArray(), 0, 9, 1, true);
        QCOMPARE(table()->columnCount(), 2);
        QCOMPARE(table()->horizontalHeaderItem(0)->text(), QString("Frequencies"));
        QCOMPARE(table()->horizontalHeaderItem(1)->text(), QString("Enabled"));
        QCOMPARE(table()->columnWidth(0), 200);
        QCOMPARE(table()->horizontalHeader()->height(), 28);
        QCOMPARE(table()->rowHeight(5), 24);
        QCOMPARE(table()->selectionMode(), QAbstractItemView::NoSelection);
        QCOMPARE(table()->focusPolicy(), Qt::NoFocus);
        QVERIFY(!table()->tabKeyNavigation());
    }
};

// The widgets need a QApplication, which this macro creates. The moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestConfigFreqChannelsDialog)
#include "tst_configfreqchannelsdialog.moc"
