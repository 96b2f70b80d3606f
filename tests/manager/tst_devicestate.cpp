// The worker's cached device state: a value comes with its retrieved flag,
// a close forgets what was read but keeps the values and a pending LUT
// re-read, and a reader on another thread never sees a flag without its
// value or a half-written table.
#include "devicestate.h"

#include <QtTest>

#include <atomic>
#include <thread>

// Checks a cache of device values in which a retrieved flag accompanies each value. One test
// stores a single item per data row into a fresh state and expects that item's flag alone to be
// set. Another drops flags, first one and then the rest, and expects the stored values to survive.
// The last runs a writer thread against snapshots taken on the test's thread, with data built so
// that a mixed or partial copy shows up in its bytes.
class TestDeviceState : public QObject {
    Q_OBJECT

private slots:
    void storeMarksItsItem_data()
    {
        QTest::addColumn<int>("item");
        QTest::newRow("controller version") << int(DeviceState::ControllerVersion);
        QTest::newRow("region") << int(DeviceState::Region);
        QTest::newRow("side") << int(DeviceState::Side);
        QTest::newRow("channels") << int(DeviceState::Channels);
        QTest::newRow("TX name") << int(DeviceState::TxName);
        QTest::newRow("LUT size") << int(DeviceState::LutSize);
    }

    void storeMarksItsItem()
    {
        QFETCH(int, item);
        const auto it = DeviceState::Item(item);
        DeviceState state;
        QCOMPARE(state.snapshot().retrieved, DeviceState::Items(0));
        switch (it) {
        case DeviceState::ControllerVersion:
            state.storeVersion(it, QByteArray("\x01\x07", 2));
            QCOMPARE(state.version(it), QByteArray("\x01\x07", 2));
            break;
        case DeviceState::Side:
            state.storeSide(2);
            QCOMPARE(state.side(), 2);
            break;
        case DeviceState::Channels:
            state.storeChannels({QByteArray(52, '\x05'), 3});
            QCOMPARE(state.channels().count, 3);
            break;
        case DeviceState::TxName:
            // The explicit length keeps the two trailing zero bytes: 8 characters plus 2 make 10,
            // and the comparison covers the padding too.
            state.storeTxName(QByteArray("CAMERA A\0\0", 10));
            QCOMPARE(state.txName(), QByteArray("CAMERA A\0\0", 10));
            break;
        // Region and LUT size end here, as both go through the one-byte accessors.
        default:
            state.storeByte(it, 9);
            QCOMPARE(state.byteValue(it), quint8(9));
        }
        QCOMPARE(state.snapshot().retrieved, DeviceState::Items(it));
        QVERIFY(state.retrieved(it));
        // Asking for two items must fail when just one of them is set.
        QVERIFY(!state.retrieved(it | DeviceState::Model));
    }

    void clearKeepsValues()
    {
        DeviceState state;
        state.storeVersion(DeviceState::VideoProcessorVersion, QByteArray("\x02\x02\x00", 3));
        state.storeByte(DeviceState::Region, 4);
        state.setRetrieved(DeviceState::Model | DeviceState::Fan);
        state.setLutRereadPending(true);
        state.forget(DeviceState::Region);
        QVERIFY(!state.retrieved(DeviceState::Region));
        QVERIFY(state.retrieved(DeviceState::VideoProcessorVersion | DeviceState::Model | DeviceState::Fan));
        state.clear();
        const DeviceState::Snapshot s = state.snapshot();
        QCOMPARE(s.retrieved, DeviceState::Items(0));
        QCOMPARE(s.videoProcessorVersion, QByteArray("\x02\x02\x00", 3));
        QCOMPARE(s.region, quint8(4));
        QVERIFY(s.lutRereadPending);
        // Nothing stored a LUT size, so the default must show.
        QCOMPARE(s.lutSize, DeviceState::DefaultLutSize);
    }

    void readerSeesWholeValues()
    {
        DeviceState state;
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 1; i <= 20000; ++i) {
                if (i % 7 == 0)
                    state.clear();
                // Both bytes are equal and run from 1 to 200 (i = 199 gives 200, i = 200 gives 1),
                // so a zero or unequal pair betrays a bad read.
                state.storeVersion(DeviceState::ControllerVersion, QByteArray(2, char(1 + i % 200)));
                state.storeChannels({QByteArray(DeviceState::ChannelTableSize, char(i % 52)), i % 52});
            }
            done = true;
        });
        // Failures are counted, not asserted in the loop: a failed QCOMPARE returns, and
        // destroying the unjoined thread would terminate the process.
        int checked = 0, torn = 0;
        // The second condition forces at least one snapshot, even if the writer finishes first.
        while (!done || checked == 0) {
            const DeviceState::Snapshot s = state.snapshot();
            // Checked without the flag, so the table must have its full size even before the first
            // store.
            if (s.channels.table.size() != DeviceState::ChannelTableSize)
                ++torn;
            if ((s.retrieved & DeviceState::ControllerVersion)
                && (s.controllerVersion[0] == '\0' || s.controllerVersion[0] != s.controllerVersion[1]))
                ++torn;
            if ((s.retrieved & DeviceState::Channels) && int(uchar(s.channels.table[0])) != s.channels.count)
                ++torn;
            ++checked;
        }
        writer.join();
        QCOMPARE(torn, 0);
    }
};

QTEST_GUILESS_MAIN(TestDeviceState)
#include "tst_devicestate.moc"
