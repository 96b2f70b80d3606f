// Connection, identity, MAC registers, restarts and key codes against the
// emulated first-generation device.
#include "kitebench.h"

using Codes = std::vector<int>;
// Drives the library's C interface against the emulated device and checks three things: the return
// value with the error fields, the exact request frames the device received, and the time taken on
// the emulator's clock. The bench supplies the device and the handle. With its default argument,
// start() hands over a connected handle; with false the test connects by itself. Tests change the
// radio's state or arm a fault after start(), then call the library once or more. In the data
// tables a fault kind, answer length or time of -1 means that the setting or check does not apply.
Q_DECLARE_METATYPE(Codes)

class DeviceTest : public QObject {
    Q_OBJECT
private slots:
    // Runs after every data row, so unplugged devices, refused claims and armed faults do not
    // reach the next row.
    void cleanup()
    {
        bench.stop();
        KEMU_TEARDOWN();
    }

    void connectFailures_data();
    void connectFailures();
    void connectZeroesHandle();
    void disconnect();
    void getInfo_data();
    void getInfo();
    void getSide_data();
    void getSide();
    void versionApp_data();
    void versionApp();
    void writeMacReg_data();
    void writeMacReg();
    void readMacReg_data();
    void readMacReg();
    void boardSerial();
    void restart_data();
    void restart();
    void restartFailures_data();
    void restartFailures();
    void irCommand_data();
    void irCommand();
    void irCommandFailures();
    void pairing_data();
    void pairing();

private:
    KiteBench bench;
};

void DeviceTest::connectFailures_data()
{
    QTest::addColumn<int>("setup");  // 0 no device, 1 open refused, 2 claim refused
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("no device") << 0 << 2 << QByteArray("Failed to connect to KITE device");
    // A device that is absent and one that cannot be opened give the same code; a refused
    // interface claim has its own.
    QTest::newRow("open refused") << 1 << 2 << QByteArray("Failed to connect to KITE device");
    QTest::newRow("interface busy") << 2 << 3 << QByteArray("Failed to attach to KITE device");
}

void DeviceTest::connectFailures()
{
    QFETCH(int, setup);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QVERIFY(bench.start(1, false));
    if (setup == 0)
        kemu::unplug(bench.dev);
    // The conditions are passed as values, so the unplugged row switches both refusals off.
    bench.dev->refuseOpen(setup == 1);
    bench.dev->refuseClaims(setup == 2);
    // Filling the handle with 0x5A shows that a failing connect itself clears the fields; with a
    // handle that was zero already, the checks below would prove nothing.
    std::memset(&bench.kite, 0x5A, sizeof bench.kite);
    QCOMPARE(nv_kite_connect(&bench.kite), 1);
    QCOMPARE(int(bench.kite.error), code);
    QCOMPARE(bench.errorMsg(), text);
    QVERIFY(!bench.kite.devh);
    QCOMPARE(int(bench.kite.side), 0);
    QCOMPARE(bench.kite.signature[0], '\0');
    // In the busy case the device has been opened before the claim fails, so that handle has to be
    // closed and the libusb context released on the error path.
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
}

void DeviceTest::connectZeroesHandle()
{
    QVERIFY(bench.start(2, false));
    std::memset(&bench.kite, 0x5A, sizeof bench.kite);
    QCOMPARE(nv_kite_connect(&bench.kite), 0);
    QVERIFY(bench.kite.devh);
    // Checks every byte behind the device pointer, padding included. This relies on devh being the
    // first member of the struct; moving it would make the loop read the pointer itself.
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&bench.kite) + sizeof bench.kite.devh;
    for (size_t i = 0; i < sizeof bench.kite - sizeof bench.kite.devh; i++)
        QCOMPARE(int(p[i]), 0);
    QVERIFY(bench.dev->frames().empty());  // connecting reads nothing
    QCOMPARE(kemu::openHandles(), 1);
}

void DeviceTest::disconnect()
{
    QVERIFY(bench.start(1));
    // A null handle is refused through the return value alone, as there is no struct to hold an
    // error code.
    QCOMPARE(nv_kite_disconnect(nullptr), 1);
    QCOMPARE(nv_kite_disconnect(&bench.kite), 0);
    QVERIFY(!bench.kite.devh);
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::contextReferences(), 0);

    // The first disconnect cleared devh, so a second one on the same struct finds no connection
    // and reports code 1.
    QCOMPARE(nv_kite_disconnect(&bench.kite), 1);
    QCOMPARE(int(bench.kite.error), 1);
    QCOMPARE(bench.errorMsg(), QByteArray("Invalid KITE device connection"));

    // A device that left the bus cannot release its interface; the handle
    // is closed all the same.
    QCOMPARE(nv_kite_connect(&bench.kite), 0);
    // Unplugged after connecting, so releasing the interface is the step that fails, with code 4.
    kemu::unplug(bench.dev);
    QCOMPARE(nv_kite_disconnect(&bench.kite), 1);
    QCOMPARE(int(bench.kite.error), 4);
    QCOMPARE(bench.errorMsg(), QByteArray("Failed to disconnect from KITE device"));
    QVERIFY(!bench.kite.devh);
}

void DeviceTest::getInfo_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<Bytes>("app");
    QTest::addColumn<Bytes>("mac");
    QTest::addColumn<QByteArray>("signature");
    QTest::newRow("TX") << 1 << Bytes{3, 1, 4} << Bytes{1, 5, 9, 2} << QByteArray("KITE TX 0042");
    QTest::newRow("RX") << 2 << Bytes{6, 5, 3} << Bytes{5, 8, 9, 7} << QByteArray("R");
    QTest::newRow("empty signature") << 2 << Bytes{0, 0, 1} << Bytes{0, 0, 0, 1} << QByteArray();
    // 64 characters are one more than the signature field keeps: 63 and the terminating zero.
    QTest::newRow("signature cut to 63") << 1 << Bytes{9, 9, 9} << Bytes{9, 9, 9, 9} << QByteArray(64, 's');
}

void DeviceTest::getInfo()
{
    QFETCH(int, side);
    QFETCH(Bytes, app);
    QFETCH(Bytes, mac);
    QFETCH(QByteArray, signature);
    QVERIFY(bench.start(uint8_t(side)));
    // Setting the identity after the bench has connected is early enough, because get_info asks
    // the device afresh.
    auto &radio = bench.dev->radio;
    std::copy(app.begin(), app.end(), radio.appVersion.begin());
    std::copy(mac.begin(), mac.end(), radio.macVersion.begin());
    radio.signature = signature.toStdString();

    QCOMPARE(nv_kite_get_info(&bench.kite), 0);
    QCOMPARE(int(bench.kite.side), side);
    const auto &v = bench.kite.version;
    QCOMPARE((Bytes{v.app.major, v.app.minor, v.app.debug}), app);
    QCOMPARE((Bytes{v.mac.major, v.mac.minor, v.mac.debug, v.mac.build}), mac);
    QCOMPARE(QByteArray(bench.kite.signature), signature.left(63));
    // The order is side, application version, MAC version, signature. The MAC version has no
    // command of its own; it goes through the register read 0x1D, which is the third frame and so
    // index 2.
    QCOMPARE(bench.codes(), (Codes{0x7A, 0xE2, 0x1D, 0xD4}));
    // The MAC version is register 0x10, 4 bytes, with a zero filler.
    QCOMPARE(bench.dev->frames()[2], request(0x1D, {0x10, 0x00, 0x04, 0x00, 0, 0, 0, 0}));
}

void DeviceTest::getSide_data()
{
    QTest::addColumn<int>("side");
    QTest::addColumn<int>("kind");  // -1: no fault
    QTest::addColumn<int>("times");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("ms");
    QTest::newRow("first attempt") << 1 << -1 << 0 << 0 << 1 << 0;
    // The device answers at once, but 0 is not a side, so the attempt counts as failed and is
    // repeated without waiting.
    QTest::newRow("side 0: five attempts, no pauses") << 0 << -1 << 0 << 1 << 5 << 0;
    // Each silent attempt costs a 10 s timeout and 4 s before the next one, so the third attempt
    // succeeds after 28000 ms.
    QTest::newRow("two silent attempts") << 2 << int(FaultKind::Silent) << 2 << 0 << 3 << 2 * (10000 + 4000);
    // Five timeouts but four pauses, 66000 ms in all: there is no pause after the last attempt.
    QTest::newRow("never answers") << 2 << int(FaultKind::Silent) << -1 << 1 << 5 << 5 * 10000 + 4 * 4000;
    QTest::newRow("two-byte answers ignored") << 1 << int(FaultKind::WrongLength) << -1 << 1 << 5 << 0;
}

void DeviceTest::getSide()
{
    QFETCH(int, side);
    QFETCH(int, kind);
    QFETCH(int, times);
    QFETCH(int, result);
    QFETCH(int, attempts);
    QFETCH(int, ms);
    QVERIFY(bench.start(uint8_t(side)));
    // Casting -1 to a FaultKind would name no fault, so rows without one skip the call. The last
    // argument, 2, is the answer length for the wrong-length row.
    if (kind >= 0)
        bench.fault(FaultKind(kind), 0x7A, times, 2);
    const int64_t t0 = kemu::nowMs();
    QCOMPARE(nv_kite_get_side(&bench.kite), result);
    QCOMPARE(kemu::nowMs() - t0, int64_t(ms));
    // The parentheses matter: this builds a vector of that many 0x7A entries, while braces would
    // make a vector of two numbers.
    QCOMPARE(bench.codes(), Codes(size_t(attempts), 0x7A));
    QCOMPARE(int(bench.kite.side), result == 0 ? side : 0);
    QCOMPARE(int(bench.kite.error), 0);  // queries leave the failure fields alone

    // get_info turns a failed side read into code 5.
    if (result != 0) {
        // The failing rows fail for good, through side 0 or a fault without a limit, so the second
        // round inside get_info fails in the same way.
        QCOMPARE(nv_kite_get_info(&bench.kite), 1);
        QCOMPARE(int(bench.kite.error), 5);
        QCOMPARE(bench.errorMsg(), QByteArray("Unable to read from KITE device"));
    }
}

void DeviceTest::versionApp_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("updated");
    QTest::newRow("three bytes") << -1 << 0 << 0 << true;
    // An answer of the wrong length still returns 0 but leaves the stored version alone. The
    // return value therefore says that an answer came, not that the version is new.
    QTest::newRow("two bytes") << int(FaultKind::WrongLength) << 2 << 0 << false;
    QTest::newRow("four bytes") << int(FaultKind::WrongLength) << 4 << 0 << false;
    QTest::newRow("no answer") << int(FaultKind::Silent) << 0 << -1 << false;
}

void DeviceTest::versionApp()
{
    QFETCH(int, kind);
    QFETCH(int, length);
    QFETCH(int, result);
    QFETCH(bool, updated);
    QVERIFY(bench.start(1));
    bench.dev->radio.appVersion = {{7, 8, 9}};
    if (kind >= 0)
        bench.fault(FaultKind(kind), 0xE2, -1, length);
    // A value the device does not report, so a field left alone can be told from one that was
    // written.
    bench.kite.version.app.major = 0xEE;
    QCOMPARE(nv_kite_version_app(&bench.kite), result);
    QCOMPARE(int(bench.kite.version.app.major), updated ? 7 : 0xEE);
    if (updated)
        QCOMPARE(int(bench.kite.version.app.debug), 9);
    // Exactly one request in every row: unlike the side query, this one is not repeated.
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0xE2)});
}

void DeviceTest::writeMacReg_data()
{
    QTest::addColumn<int>("addr");
    QTest::addColumn<Bytes>("data");
    QTest::newRow("two bytes at 0x3050") << 0x3050 << Bytes{0xD0, 0xD1};
    QTest::newRow("version register") << 0x10 << Bytes{4, 3, 2, 1};
    // A write may exceed the 64 bytes that a read is limited to.
    QTest::newRow("longer than the command buffer") << 0x4000 << pattern(120, 1);
}

void DeviceTest::writeMacReg()
{
    QFETCH(int, addr);
    QFETCH(Bytes, data);
    QVERIFY(bench.start(1));
    QCOMPARE(nv_kite_write_mac_reg(&bench.kite, uint16_t(addr), data.data(), uint16_t(data.size()), 10), 0);
    // The frame payload is the address and the length, both low byte first, then the data. Two
    // bytes at 0x3050 give 50 30 02 00 D0 D1.
    Bytes payload(4 + data.size());
    payload[0] = uint8_t(addr);
    payload[1] = uint8_t(addr >> 8);
    payload[2] = uint8_t(data.size());
    payload[3] = uint8_t(data.size() >> 8);
    std::copy(data.begin(), data.end(), payload.begin() + 4);
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0x1C, payload)});

    // What was written reads back.
    Bytes back(data.size(), 0xEE);
    if (data.size() <= 64) {
        QCOMPARE(nv_kite_read_mac_reg(&bench.kite, uint16_t(addr), back.data(), uint16_t(back.size()), 10), 0);
        QCOMPARE(back, data);
    } else {
        // More than 64 bytes cannot be read back in one call, so the emulator's registers are
        // compared directly.
        for (size_t i = 0; i < data.size(); i++)
            QCOMPARE(bench.dev->radio.registers[uint16_t(addr + i)], data[i]);
    }
}

void DeviceTest::readMacReg_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("answerLength");  // -1: the right length
    QTest::addColumn<int>("result");
    QTest::newRow("four bytes") << 4 << -1 << 0;
    // Too few and too many bytes are both refused with result 2; a partial answer is not handed
    // out.
    QTest::newRow("four asked, three come") << 4 << 3 << 2;
    QTest::newRow("four asked, five come") << 4 << 5 << 2;
    QTest::newRow("whole command buffer") << 64 << -1 << 0;
    // One byte over the limit is refused before anything is sent, which the last check of the test
    // confirms by the empty frame list.
    QTest::newRow("more than the command buffer") << 65 << -1 << int(LIBUSB_ERROR_INVALID_PARAM);
}

void DeviceTest::readMacReg()
{
    QFETCH(int, count);
    QFETCH(int, answerLength);
    QFETCH(int, result);
    QVERIFY(bench.start(2));
    const Bytes regs = pattern(size_t(count), 0x21);
    for (int i = 0; i < count; i++)
        bench.dev->radio.registers[uint16_t(0x2000 + i)] = regs[size_t(i)];
    if (answerLength >= 0)
        bench.fault(FaultKind::WrongLength, 0x1D, -1, answerLength);

    // Four spare bytes behind the requested count show whether a failed read, such as one answered
    // with five bytes instead of four, writes anywhere in or past the caller's range.
    Bytes data(size_t(count) + 4, 0xEE);
    QCOMPARE(nv_kite_read_mac_reg(&bench.kite, 0x2000, data.data(), uint16_t(count), 5), result);
    if (result == 0) {
        QCOMPARE(Bytes(data.begin(), data.begin() + count), regs);
        Bytes payload{0x00, 0x20, uint8_t(count), 0x00};
        // The request carries as many zero bytes as it asks for. Four registers at 0x2000 give 00
        // 20 04 00 followed by four zeros.
        payload.resize(payload.size() + size_t(count), 0);
        QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0x1D, payload)});
    } else {
        QCOMPARE(data, Bytes(size_t(count) + 4, 0xEE));  // untouched
    }
    if (result == int(LIBUSB_ERROR_INVALID_PARAM))
        QVERIFY(bench.dev->frames().empty());
}

void DeviceTest::boardSerial()
{
    QVERIFY(bench.start(1));
    const Bytes serial = pattern(64, 0x41);
    bench.dev->radio.serial = serial;
    QCOMPARE(nv_kite_board_serial(&bench.kite), 0);
    QCOMPARE(Bytes(bench.kite.serial, bench.kite.serial + 64), serial);
    // A 73-byte request: register 0x30, count 64, 64 zero bytes.
    const auto frames = bench.dev->frames();
    QCOMPARE(frames.size(), size_t(1));
    QCOMPARE(frames[0].size(), size_t(73));
    Bytes payload{0x30, 0x00, 0x40, 0x00};
    // 68 is the 4-byte header plus 64 filler bytes; request() adds five more to reach the 73 bytes
    // checked above.
    payload.resize(68, 0);
    QCOMPARE(frames[0], request(0x1D, payload));
}

void DeviceTest::restart_data()
{
    QTest::addColumn<bool>("loader");
    QTest::addColumn<bool>("answered");
    QTest::newRow("system restart") << false << true;
    QTest::newRow("boot loader restart") << true << true;
    QTest::newRow("restart without an answer") << false << false;
}

void DeviceTest::restart()
{
    QFETCH(bool, loader);
    QFETCH(bool, answered);
    QVERIFY(bench.start(2));
    auto &radio = bench.dev->radio;
    radio.restartBackMs = 5000;
    const uint8_t code = loader ? 0x90 : 0xFF;
    // The restart takes place even though its answer is withheld, and the library still has to
    // report success.
    if (!answered)
        bench.fault(FaultKind::Silent, code);
    const int64_t t0 = kemu::nowMs();
    QCOMPARE(loader ? nv_kite_bootloader_restart(&bench.kite) : nv_kite_system_restart(&bench.kite), 0);
    const int64_t took = kemu::nowMs() - t0;
    // The code is recorded once, so a missing answer does not make the library send the restart
    // again.
    QCOMPARE(radio.restarts, Bytes{code});
    QVERIFY(radio.mode == (loader ? kemu::KiteRadio::Mode::BootLoader : kemu::KiteRadio::Mode::Application));
    // Reconnected and identified again: the side was read on the new handle.
    QVERIFY(bench.kite.devh);
    QCOMPARE(int(bench.kite.side), 2);
    QCOMPARE(bench.codes(), (Codes{code, 0x7A, 0xE2, 0x1D, 0xD4}));
    // A count of one shows that the handle from before the restart was closed and not just
    // replaced.
    QCOMPARE(kemu::openHandles(), 1);
    QCOMPARE(kemu::contextReferences(), 1);
    // Without its answer the wait ends when the device leaves (20 ms); back
    // 5 s later, the tries every 2 s find it at 6 s; identifying it drains
    // the pipe three times (1 s each).
    QCOMPARE(took, int64_t((answered ? 0 : 20) + 6000 + 3 * 1000));
}

void DeviceTest::restartFailures_data()
{
    QTest::addColumn<int>("setup");  // 0 gone before, 1 never back, 2 back without a side, 3 busy
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("ms");
    QTest::newRow("cannot send") << 0 << 10 << QByteArray("Failed to send command to KITE device") << 0;
    // The device stays away for 600 s, longer than the library tries: 2 s and then 90 tries of 2
    // s, 182000 ms in all.
    QTest::newRow("never comes back") << 1 << 2 << QByteArray("Failed to connect to KITE device") << 2000 + 90 * 2000;
    // The text is the one get_info gives with code 5, but after a restart the code is 1.
    QTest::newRow("back without a side") << 2 << 1 << QByteArray("Unable to read from KITE device") << -1;
    QTest::newRow("back, interface busy") << 3 << 3 << QByteArray("Failed to attach to KITE device") << -1;
}

void DeviceTest::restartFailures()
{
    QFETCH(int, setup);
    QFETCH(int, code);
    QFETCH(QByteArray, text);
    QFETCH(int, ms);
    QVERIFY(bench.start(1));
    if (setup == 0)
        kemu::unplug(bench.dev);
    // These settings are made after the bench has connected, so the first connection is good and
    // it is the reconnection that meets them.
    bench.dev->radio.restartBackMs = setup == 1 ? 600000 : 1000;
    if (setup == 2)
        bench.dev->radio.side = 0;
    if (setup == 3)
        bench.dev->refuseClaims(true);
    const int64_t t0 = kemu::nowMs();
    QCOMPARE(nv_kite_system_restart(&bench.kite), 1);
    QCOMPARE(int(bench.kite.error), code);
    QCOMPARE(bench.errorMsg(), text);
    if (ms >= 0)
        QCOMPARE(kemu::nowMs() - t0, int64_t(ms));
    if (setup == 1 || setup == 3) {
        // Not connected any more, and libusb is released with the handle.
        QVERIFY(!bench.kite.devh);
        QCOMPARE(kemu::contextReferences(), 0);
        // With devh cleared, a reconnect is refused as an invalid connection; the caller has to
        // connect anew.
        QCOMPARE(nv_kite_reconnect(&bench.kite), 1);
        QCOMPARE(bench.errorMsg(), QByteArray("Invalid KITE device connection"));
    }
}

void DeviceTest::irCommand_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("UP") << int(IR_CMD_UP);
    QTest::newRow("STATUS") << int(IR_CMD_STATUS);
    QTest::newRow("FW") << int(IR_CMD_FW);
}

void DeviceTest::irCommand()
{
    QFETCH(int, key);
    QVERIFY(bench.start(2));
    QCOMPARE(nv_kite_send_ir_command(&bench.kite, uint8_t(key)), 0);
    // The key is the last of seven payload bytes; the other six are the same for each key.
    QCOMPARE(bench.dev->frames(), std::vector<Bytes>{request(0x20, {0xFF, 0, 0, 0, 0x08, 0x00, uint8_t(key)})});
    QCOMPARE(bench.dev->radio.irKeys, Bytes{uint8_t(key)});
}

void DeviceTest::irCommandFailures()
{
    QVERIFY(bench.start(2));
    bench.fault(FaultKind::Silent, 0x20);
    int64_t t0 = kemu::nowMs();
    QCOMPARE(nv_kite_send_ir_command(&bench.kite, IR_CMD_OPEN), 1);
    // One wait of 20 s and no second try.
    QCOMPARE(kemu::nowMs() - t0, int64_t(20000));
    QCOMPARE(int(bench.kite.error), 11);
    QCOMPARE(bench.errorMsg(), QByteArray("Failed to receive command response from KITE device"));

    kemu::unplug(bench.dev);
    // A device that has gone fails at sending, code 10, before any wait for an answer, code 11.
    QCOMPARE(nv_kite_send_ir_command(&bench.kite, IR_CMD_OPEN), 1);
    QCOMPARE(int(bench.kite.error), 10);
    QCOMPARE(bench.errorMsg(), QByteArray("Failed to send command to KITE device"));
}

void DeviceTest::pairing_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<Bytes>("keys");
    QTest::addColumn<int>("ms");
    QTest::newRow("start") << 0 << Bytes{30} << 0;
    QTest::newRow("confirm") << 1 << Bytes{8} << 0;
    // Unpairing is a sequence of four keys with a 500 ms pause for each, 2000 ms in all; the other
    // two actions send one key without a pause.
    QTest::newRow("unpair") << 2 << Bytes{11, 2, 8, 8} << 4 * 500;
}

void DeviceTest::pairing()
{
    QFETCH(int, which);
    QFETCH(Bytes, keys);
    QFETCH(int, ms);
    QVERIFY(bench.start(2));
    const int64_t t0 = kemu::nowMs();
    int r = which == 0 ? nv_kite_rx_start_pairing(&bench.kite)
          : which == 1 ? nv_kite_rx_confirm_pairing(&bench.kite)
                       : nv_kite_rx_unpair(&bench.kite);
    QCOMPARE(r, 0);
    QCOMPARE(bench.dev->radio.irKeys, keys);
    QCOMPARE(kemu::nowMs() - t0, int64_t(ms));
    // A failing key is passed on, except by unpair.
    bench.fault(FaultKind::Silent, 0x20);
    // The same action again, now with key commands unanswered. Unpair returns 0 all the same, so
    // its result does not tell whether the keys arrived.
    r = which == 0 ? nv_kite_rx_start_pairing(&bench.kite)
      : which == 1 ? nv_kite_rx_confirm_pairing(&bench.kite)
                   : nv_kite_rx_unpair(&bench.kite);
    QCOMPARE(r, which == 2 ? 0 : 1);
}

QTEST_APPLESS_MAIN(DeviceTest)
#include "tst_device.moc"
