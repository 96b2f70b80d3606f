// The virtual bus: enumeration, the libusb rules, unplug/restart and the
// virtual clock.
#include "api_device.h"
#include "kemu.h"
#include "kite_clock.h"
#include "kite_device.h"
#include "usbhost.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <poll.h>
#include <mutex>
#include <thread>

using kemu::Bytes;
using DeviceFactory = std::function<std::shared_ptr<kemu::Device>()>;
using Scenario = std::function<int()>;
// Test data rows keep their values as QVariant, so a type outside Qt needs this declaration before
// addColumn and QFETCH can carry it. It lets a row hold a piece of code: a DeviceFactory builds a
// fresh device for its row, and a Scenario is a whole sequence of calls that yields one result.
Q_DECLARE_METATYPE(DeviceFactory)
Q_DECLARE_METATYPE(Scenario)

// Hotplug events seen by countEvent, as "+VVVV:PPPP" and "-VVVV:PPPP".
std::vector<std::string> hotplugSeen;

// Matches libusb's hotplug callback signature, so it can only hand its result on through the
// global hotplugSeen. The returned 0 keeps the callback registered; libusb takes 1 as a wish to be
// deregistered, and later events would then be missing.
int LIBUSB_CALL countEvent(libusb_context *, libusb_device *device, libusb_hotplug_event event, void *)
{
    libusb_device_descriptor d;
    libusb_get_device_descriptor(device, &d);
    // The text needs 11 bytes: the sign, four hex digits, the colon, four more digits and the
    // final zero, as in "+03eb:2fde".
    char text[16];
    std::snprintf(text, sizeof text, "%c%04x:%04x", event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? '+' : '-',
                  d.idVendor, d.idProduct);
    hotplugSeen.push_back(text);
    return 0;
}

// Asks poll() with a timeout of 0, so it tells the present state and does not wait. An error from
// poll (-1) counts as not readable.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// QtTest runs each private slot as a test and calls a slot once per row if one of the same name
// with _data exists. The tests share no members; what they share is the emulator's state, which is
// global to the process, together with hotplugSeen and helper. A test drives the bus through kemu,
// looks at it through libusb or UsbHost, and often ends by checking that no reference, handle or
// misuse is left.
class TestEmuBus : public QObject {
    Q_OBJECT

private slots:
    // Runs before each test function and each data row, so devices, misuse records and settings of
    // one row do not reach the next. The clock is not put back, which is why the tests compare
    // times with a start value of their own.
    void init() { kemu::reset(); }

    void enumeration_data();
    void enumeration();
    void misuse_data();
    void misuse();
    void unplugWakesBlockedRead();
    void restartComesBackAsNewDevice();
    void portsAcrossRestarts();
    void restartOnTheRealClock_data();
    void restartOnTheRealClock();
    void inTimeoutCostsNoRealTime();
    void eventsRunInTimeOrder();
    void clockLoops_data();
    void clockLoops();
    void waitCountsTellWakeUps();
    void callsRecordTheThread();
    void explicitContexts();
    void realTimeWaits_data();
    void realTimeWaits();
    void timeNeverGoesBack();
    void demoModeFromEnvironment_data();
    void demoModeFromEnvironment();
    void recordLimit();
    void hotplug_data();
    void hotplug();
    void hotplugNotSupported();
    void demoModeBoundsRecords();
};

// The interfaces column lists the numbers that can be claimed; enumeration() tries 0 to 2 and
// expects a refusal for the others. An interface number above 2 in a new row would need a longer
// loop there.
void TestEmuBus::enumeration_data()
{
    QTest::addColumn<DeviceFactory>("make");
    QTest::addColumn<int>("vid");
    QTest::addColumn<int>("pid");
    QTest::addColumn<int>("release");
    QTest::addColumn<int>("deviceClass");
    QTest::addColumn<QList<int>>("interfaces");

    QTest::newRow("api") << DeviceFactory([] { return kemu::makeApiDevice(123100042, 2); }) << 0x03EB << 0x2FDE
                         << 0x0100 << 0x00 << QList<int>{0, 1};
    QTest::newRow("kite") << DeviceFactory([] { return kemu::makeKiteDevice(1); }) << 0x22CA << 0x1111 << 0x0000
                          << 0x00 << QList<int>{0};
    // Has the same vendor and product id as the api row, so the release number (0x0004 against
    // 0x0100) is what tells the two apart here.
    QTest::newRow("dfu") << DeviceFactory(kemu::makeDfuBootloader) << 0x03EB << 0x2FDE << 0x0004 << 0x00
                         << QList<int>{0};
    QTest::newRow("video") << DeviceFactory(kemu::makeVideoFunction) << 0x04B4 << 0x00F9 << 0x0000 << 0xEF
                           << QList<int>{0, 1};
}

void TestEmuBus::enumeration()
{
    QFETCH(DeviceFactory, make);
    QFETCH(int, vid);
    QFETCH(int, pid);
    QFETCH(int, release);
    QFETCH(int, deviceClass);
    QFETCH(QList<int>, interfaces);

    // A bystander first, so the device under test is not simply the only one.
    kemu::plug(kemu::makeKiteDevice(2));
    // Making a device does not put it on the bus; plug() does. The device is therefore checked on
    // both sides of that call.
    auto dev = make();
    QVERIFY(!dev->plugged());
    kemu::plug(dev);
    QVERIFY(dev->plugged());

    QCOMPARE(libusb_init(nullptr), 0);
    libusb_device **list = nullptr;
    // The list follows the order of plugging: the bystander is entry 0 and the device under test
    // entry 1. The checks below rest on that index.
    QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(2));
    libusb_device_descriptor d{};
    QCOMPARE(libusb_get_device_descriptor(list[1], &d), 0);
    QCOMPARE(int(d.idVendor), vid);
    QCOMPARE(int(d.idProduct), pid);
    QCOMPARE(int(d.bcdDevice), release);
    QCOMPARE(int(d.bDeviceClass), deviceClass);
    QCOMPARE(int(d.bLength), int(LIBUSB_DT_DEVICE_SIZE));
    QVERIFY(libusb_get_device_address(list[1]) != libusb_get_device_address(list[0]));
    QCOMPARE(libusb_get_bus_number(list[1]), uint8_t(1));
    // One reference for each of the two list entries. Opening entry 1 adds another, and freeing
    // the list with its second argument 1 drops the two of the list, which leaves the handle's
    // own.
    QCOMPARE(kemu::deviceReferences(), 2);

    libusb_device_handle *h = nullptr;
    QCOMPARE(libusb_open(list[1], &h), 0);
    QCOMPARE(libusb_get_device(h), list[1]);
    libusb_free_device_list(list, 1);
    QCOMPARE(kemu::deviceReferences(), 1);  // the open handle keeps one
    QCOMPARE(kemu::openHandles(), 1);

    // Claiming an interface the identity lacks fails quietly.
    for (int i = 0; i < 3; i++)
        QCOMPARE(libusb_claim_interface(h, i), interfaces.contains(i) ? 0 : int(LIBUSB_ERROR_NOT_FOUND));
    // Releases just what the loop above managed to claim, because releasing an unclaimed interface
    // is recorded as a misuse and would break the last check.
    for (int i : interfaces)
        QCOMPARE(libusb_release_interface(h, i), 0);
    QCOMPARE(libusb_kernel_driver_active(h, 0), 0);
    libusb_close(h);
    libusb_exit(nullptr);

    // The counters are read after close and exit, so a reference that either call failed to give
    // back shows up here.
    QCOMPARE(kemu::openHandles(), 0);
    QCOMPARE(kemu::deviceReferences(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    QVERIFY(kemu::misuses().empty());
}

// A row holds the calls, the libusb code they return and a part of the message the emulator must
// record. For calls without a result, such as libusb_exit, the scenario returns a fixed value and
// the message alone carries the check.
void TestEmuBus::misuse_data()
{
    QTest::addColumn<Scenario>("scenario");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("text");

    // Every scenario runs against a plugged KiteDevice (interface 0).
    auto opened = [](bool claim) {
        // Opens the plugged device in the default context and leaves handle and context open. That
        // by itself records nothing, so the one message misuse() expects comes from the scenario's
        // own mistake.
        libusb_init(nullptr);
        libusb_device_handle *h = libusb_open_device_with_vid_pid(nullptr, 0x22CA, 0x1111);
        if (claim)
            libusb_claim_interface(h, 0);
        return h;
    };
    QTest::newRow("transfer on unclaimed interface")
        << Scenario([opened] {
               unsigned char b[5] = {0xAA, 0xBB, 0x7A, 0x00, 0x6B};
               int n = 0;
               return libusb_bulk_transfer(opened(false), 0x02, b, 5, &n, 100);
           })
        << int(LIBUSB_ERROR_NOT_FOUND) << "not claimed";
    // The interface is claimed here, so the missing endpoint is the one thing wrong. The expected
    // code is the same as for an unclaimed interface; the text tells the two cases apart.
    QTest::newRow("unknown endpoint") << Scenario([opened] {
        unsigned char b[4] = {};
        int n = 0;
        return libusb_bulk_transfer(opened(true), 0x83, b, 4, &n, 100);
    }) << int(LIBUSB_ERROR_NOT_FOUND) << "unknown endpoint";
    // The first claim happens inside opened(true), the second in the call whose result is
    // returned.
    QTest::newRow("second claim") << Scenario([opened] { return libusb_claim_interface(opened(true), 0); })
                                  << int(LIBUSB_ERROR_BUSY) << "already claimed";
    QTest::newRow("release unclaimed") << Scenario([opened] { return libusb_release_interface(opened(false), 0); })
                                       << int(LIBUSB_ERROR_NOT_FOUND) << "not claimed";
    // The closed handle is passed on purpose: the emulator has to know it as closed and answer
    // with an error code.
    QTest::newRow("use after close") << Scenario([opened] {
        libusb_device_handle *h = opened(true);
        libusb_close(h);
        unsigned char b[64];
        int n = 0;
        return libusb_bulk_transfer(h, 0x81, b, 64, &n, 100);
    }) << int(LIBUSB_ERROR_INVALID_PARAM) << "after libusb_close";
    QTest::newRow("list before init") << Scenario([] {
        libusb_device **list = nullptr;
        return int(libusb_get_device_list(nullptr, &list));
    }) << int(LIBUSB_ERROR_INVALID_PARAM) << "before libusb_init";
    // The first exit balances the init, so only the second one is too many and exactly one message
    // results.
    QTest::newRow("exit without init") << Scenario([] {
        libusb_init(nullptr);
        libusb_exit(nullptr);
        libusb_exit(nullptr);
        return 0;
    }) << 0 << "without a matching libusb_init";
    QTest::newRow("exit with open handle") << Scenario([opened] {
        opened(true);
        libusb_exit(nullptr);
        return 0;
    }) << 0 << "still open";
    // Uses a context of its own in place of the default one, so the list call gets a pointer that
    // has already been given to libusb_exit.
    QTest::newRow("exit of a dead context") << Scenario([] {
        libusb_context *ctx = nullptr;
        libusb_init(&ctx);
        libusb_exit(ctx);
        libusb_device **list = nullptr;
        return int(libusb_get_device_list(ctx, &list));
    }) << int(LIBUSB_ERROR_INVALID_PARAM) << "after libusb_exit";
    // Returns the code of the registration, not a plain 0, so a registration that failed would
    // show as a wrong result instead of as a missing message.
    QTest::newRow("exit with a hotplug callback") << Scenario([] {
        libusb_init(nullptr);
        const int rc = libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                                        LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                                        LIBUSB_HOTPLUG_MATCH_ANY, countEvent, nullptr, nullptr);
        libusb_exit(nullptr);
        return rc;
    }) << 0 << "hotplug callback(s) still registered";
}

// The device is plugged before the scenario runs, since opened() looks it up by id. Exactly one
// message must be recorded, so a scenario with a second mistake fails even if its expected text is
// there.
void TestEmuBus::misuse()
{
    QFETCH(Scenario, scenario);
    QFETCH(int, result);
    QFETCH(QString, text);

    kemu::plug(kemu::makeKiteDevice(1));
    QCOMPARE(scenario(), result);
    auto m = kemu::misuses();
    QCOMPARE(int(m.size()), 1);
    QVERIFY2(QString::fromStdString(m[0]).contains(text), m[0].c_str());
}

// The unplug is scheduled before the read starts. While the read blocks, virtual time moves on to
// the next event, so the device goes at 500 ms and the read ends there with NO_DEVICE, not at its
// timeout of 5000 ms.
void TestEmuBus::unplugWakesBlockedRead()
{
    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);

    int64_t start = kemu::nowMs();
    kemu::at(500, [dev] { kemu::unplug(dev); });
    Bytes in;
    QCOMPARE(host.read(&in, 1024, 5000), int(LIBUSB_ERROR_NO_DEVICE));
    QCOMPARE(kemu::nowMs() - start, int64_t(500));
    QVERIFY(!dev->plugged());

    // Every later call on the handle says the same; new lists do not show it.
    QCOMPARE(host.send(kemu::ApiDevice::requestFrame(0x00, {})), int(LIBUSB_ERROR_NO_DEVICE));
    // Goes to libusb directly with the interface the host claimed at open, to show that calls
    // other than transfers report the loss too.
    QCOMPARE(libusb_release_interface(host.handle, 1), int(LIBUSB_ERROR_NO_DEVICE));
    libusb_device **list = nullptr;
    // The test makes no libusb_init of its own, so this call leans on the default context the open
    // host holds. It has to come before host.close().
    QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(0));
    libusb_free_device_list(list, 1);
    host.close();
    QCOMPARE(kemu::deviceReferences(), 0);
    QCOMPARE(kemu::openHandles(), 0);
    QVERIFY(kemu::misuses().empty());
}

// Follows one unit through a restart: its state is changed first, then the old handle, the device
// object and the bus address are compared with those after its return.
void TestEmuBus::restartComesBackAsNewDevice()
{
    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    QCOMPARE(libusb_init(nullptr), 0);
    libusb_device **list = nullptr;
    QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(1));
    // The extra reference keeps the old device object alive after the list is freed. Without it
    // the memory could be used again for the new object, and comparing the pointers below would
    // prove nothing. It is given back by libusb_unref_device near the end.
    libusb_device *before = libusb_ref_device(list[0]);
    uint8_t addressBefore = libusb_get_device_address(before);
    libusb_free_device_list(list, 1);

    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    // Changes the device's state before the restart, so that passThrough being false afterwards
    // shows the state was really cleared.
    host.sendPieces(kemu::ApiDevice::requestFrame(0x31, {}));
    QVERIFY(dev->passThrough);

    // The unit leaves at once, as the failing send on the next line shows; 3000 is the time until
    // it is back. Advancing by 2999 and then by 1 pins the return to that exact millisecond.
    kemu::restart(dev, 3000);
    QCOMPARE(host.send(kemu::ApiDevice::requestFrame(0x00, {})), int(LIBUSB_ERROR_NO_DEVICE));
    kemu::advance(2999);
    QVERIFY(!dev->plugged());
    kemu::advance(1);
    QVERIFY(dev->plugged());
    QVERIFY(!dev->passThrough);  // a fresh start

    QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(1));
    QVERIFY(list[0] != before);
    QVERIFY(libusb_get_device_address(list[0]) != addressBefore);
    libusb_free_device_list(list, 1);
    // The old handle stays dead; a new open works.
    QCOMPARE(host.send(kemu::ApiDevice::requestFrame(0x00, {})), int(LIBUSB_ERROR_NO_DEVICE));
    host.close();
    // Given back only after the pointer and address comparisons are done; kept any longer, it
    // would show in the final count of device references.
    libusb_unref_device(before);
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    QCOMPARE(host.send(kemu::ApiDevice::requestFrame(0x00, {})), 0);
    host.close();
    libusb_exit(nullptr);
    QCOMPARE(kemu::deviceReferences(), 0);
    QCOMPARE(kemu::contextReferences(), 0);
    QVERIFY(kemu::misuses().empty());
}

// The port a unit was given is what libusb reports, through a restart too;
// a test brings it back elsewhere or as its bootloader on its port.
static std::string portOfListed(size_t index)
{
    // Yields an empty string if the list has no such entry, so a caller's comparison fails with a
    // readable value. The list is freed only after a count of 0 or more, because an error leaves
    // no list to free.
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    std::string port;
    if (count > ssize_t(index)) {
        // Seven is the deepest port path USB allows.
        uint8_t numbers[7];
        const int n = libusb_get_port_numbers(list[index], numbers, 7);
        port = std::to_string(libusb_get_bus_number(list[index])) + "-";
        // Builds the form setPort() takes: bus 1 with the numbers 4 and 2 gives "1-4.2". An error
        // from libusb makes n negative, so the loop does not run and just "1-" remains.
        for (int k = 0; k < n; ++k)
            port += (k ? "." : "") + std::to_string(numbers[k]);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    return port;
}

// Moves units between ports step by step, and each step relies on where the one before left them.
// A unit that comes back goes to the end of the list, which is why a is entry 0 at first and entry
// 1 after its restart.
void TestEmuBus::portsAcrossRestarts()
{
    QCOMPARE(libusb_init(nullptr), 0);
    auto a = kemu::makeApiDevice(123200042, 2);
    auto b = kemu::makeApiDevice(123200043, 2);
    QVERIFY(a->setPort("1-4.2"));
    // Port numbers start at 1, so 4.0 is refused. The refusal leaves b without a chosen port, and
    // plug() then picks one for it.
    QVERIFY(!b->setPort("1-4.0"));
    kemu::plug(a);
    kemu::plug(b);
    QCOMPARE(b->port(), std::string("1-1"));  // the lowest free one
    QCOMPARE(portOfListed(0), std::string("1-4.2"));
    uint8_t one[1];
    libusb_device **list = nullptr;
    QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(2));
    // The path 4.2 needs two entries and the buffer has one, so libusb must report an overflow and
    // not a shortened path.
    QCOMPARE(libusb_get_port_numbers(list[0], one, 1), int(LIBUSB_ERROR_OVERFLOW));
    // The single port number is the last step of the path: 2 for "1-4.2".
    QCOMPARE(int(libusb_get_port_number(list[0])), 2);
    libusb_free_device_list(list, 1);

    kemu::restart(a, 1000);
    kemu::advance(1000);
    QCOMPARE(portOfListed(1), std::string("1-4.2"));
    // Comes back on another port, and this becomes the unit's port; the taken-port check further
    // down relies on a staying on 2-7.
    kemu::restartOn(a, 1000, "2-7");
    kemu::advance(1000);
    QCOMPARE(portOfListed(1), std::string("2-7"));

    auto bootloader = kemu::makeDfuBootloader();
    // Takes b off the bus and after 500 ms plugs another device object on b's port. So b itself
    // stays unplugged, and the bootloader has 1-1 without a setPort() call.
    kemu::comeBackAs(b, bootloader, 500);
    kemu::advance(500);
    QVERIFY(!b->plugged());
    QCOMPARE(bootloader->port(), std::string("1-1"));
    // A unit plugged on a taken port is refused.
    auto c = kemu::makeKiteDevice(1);
    // Unit a still holds 2-7. The plug is refused and recorded as a misuse, the only one in this
    // test, so the steps before it must have recorded none.
    c->setPort("2-7");
    kemu::plug(c);
    QVERIFY(!c->plugged());
    QCOMPARE(kemu::misuses().size(), size_t(1));
    libusb_exit(nullptr);
    kemu::reset();
}

// On the real clock a device that restarts is back when its time has come,
// even if the host did not look at the bus meanwhile: the way back is timed
// from the moment it left, not from the moment the host next looked.
void TestEmuBus::restartOnTheRealClock_data()
{
    QTest::addColumn<DeviceFactory>("make");
    QTest::addColumn<Bytes>("request");
    QTest::addColumn<int>("interface");
    QTest::newRow("controller restart") << DeviceFactory([] {
        // Keeps the concrete type until the delay is set, then returns the base pointer that the
        // factory type asks for. The short delay keeps the return well within the test's sleep of
        // 800 ms.
        auto dev = kemu::makeApiDevice(123200042, 2);
        dev->restartBackAfterMs = 300;
        return std::shared_ptr<kemu::Device>(dev);
    }) << kemu::ApiDevice::requestFrame(0x15, {}) << 1;
    QTest::newRow("radio into its boot loader") << DeviceFactory([] {
        // Leaving after 100 ms and coming back 300 ms later puts the return about 400 ms after the
        // request, half of the 800 ms the test sleeps.
        auto dev = kemu::makeKiteDevice(1);
        dev->radio.restartLeaveMs = 100;
        dev->radio.restartBackMs = 300;
        return std::shared_ptr<kemu::Device>(dev);
    }) << kemu::KiteRadio::requestFrame(0x92, {}) << 0;
}

void TestEmuBus::restartOnTheRealClock()
{
    QFETCH(DeviceFactory, make);
    QFETCH(Bytes, request);
    QFETCH(int, interface);

    // Set before the device is plugged and opened, so its delays run on the real clock from the
    // start.
    kemu::setVirtualTime(false);
    auto dev = make();
    kemu::plug(dev);
    UsbHost host;
    const libusb_device_descriptor &d = dev->descriptor();
    QCOMPARE(host.open(d.idVendor, d.idProduct, interface), 0);
    // Has to be read while the handle is open, since the device is reached through it. The address
    // is the later proof of a restart: a device that never left would also be listed once, but
    // with the old address.
    const uint8_t addressBefore = libusb_get_device_address(libusb_get_device(host.handle));
    // The device leaves soon after its answer, which need not be read.
    QCOMPARE(host.send(request), 0);
    host.close();

    // Longer than leaving and coming back, and nothing asks the emulator.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The host closed its context before the sleep, so the list needs a new init. It is also the
    // first call to the emulator after the pause, and the device must already be there.
    QCOMPARE(libusb_init(nullptr), 0);
    libusb_device **list = nullptr;
    QCOMPARE(libusb_get_device_list(nullptr, &list), ssize_t(1));
    const uint8_t addressAfter = libusb_get_device_address(list[0]);
    libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    QVERIFY(addressAfter != addressBefore);  // it did leave
    QVERIFY(kemu::misuses().empty());
}

// Checks the two clocks against each other: ten seconds pass on the device clock while the real
// time stays under one second.
void TestEmuBus::inTimeoutCostsNoRealTime()
{
    kemu::plug(kemu::makeKiteDevice(1));
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    QElapsedTimer real;
    real.start();
    int64_t start = kite_clock_now_ms();
    Bytes in;
    // Starts at a value the call cannot leave by chance, so the 0 afterwards shows that a timeout
    // does write the transferred length.
    int n = 99;
    unsigned char buf[64];
    QCOMPARE(libusb_bulk_transfer(host.handle, 0x81, buf, 64, &n, 10000), int(LIBUSB_ERROR_TIMEOUT));
    QCOMPARE(n, 0);
    QCOMPARE(kite_clock_now_ms() - start, int64_t(10000));
    QVERIFY2(real.elapsed() < 1000, qPrintable(QString::number(real.elapsed())));

    // Without a timeout and nothing to come, the read would hang for ever.
    QCOMPARE(host.read(&in, 64, 0), int(LIBUSB_ERROR_TIMEOUT));
    QCOMPARE(int(kemu::misuses().size()), 1);
}

void TestEmuBus::eventsRunInTimeOrder()
{
    // The scheduled closures hold a reference to this vector, so it must outlive them. The last
    // one, due at 300, runs in the advance() at the end of the test.
    std::vector<std::pair<int, int64_t>> ran;
    int64_t start = kemu::nowMs();
    auto note = [&ran, start](int id) { return [&ran, start, id] { ran.push_back({id, kemu::nowMs() - start}); }; };
    kemu::at(300, note(3));
    kemu::at(100, note(1));
    kemu::at(200, note(2));
    // Due at the same time as id 1 but scheduled later, so it runs after it. The event it adds
    // counts from the moment it runs: 100 + 50 gives 150, which is still before id 2 at 200.
    kemu::at(100, [&ran, start, note] {
        ran.push_back({4, kemu::nowMs() - start});
        kemu::at(50, note(5));  // scheduled from an event
    });
    // The sleep runs what falls due on the way, with the clock set to each event's own time, and
    // then ends at 250. Id 3 at 300 stays pending until the clock moves 50 ms further.
    kite_clock_sleep_ms(250);
    QCOMPARE(kemu::nowMs() - start, int64_t(250));
    using Ran = std::vector<std::pair<int, int64_t>>;
    QCOMPARE(ran, (Ran{{1, 100}, {4, 100}, {5, 150}, {2, 200}}));
    kemu::advance(50);
    QCOMPARE(ran.back(), (std::pair<int, int64_t>{3, 300}));
}

void TestEmuBus::clockLoops_data()
{
    QTest::addColumn<bool>("timedWait");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("ms");
    QTest::addColumn<int>("sliceMs");  // 0: the default
    // 90 sleeps of 2000 ms are 180 seconds on the device clock. The next row makes 400 seconds out
    // of 200 waits that each block for about 2 ms.
    QTest::newRow("90 tries, 2 s sleeps") << false << 90 << 2000 << 0;
    QTest::newRow("200 timed waits of 2000 ms") << true << 200 << 2000 << 0;
    // The slice is the real time a wait blocks, even one longer than the
    // wait; the clock moves by the wait.
    QTest::newRow("10 timed waits of 100 ms, slices of 120 ms") << true << 10 << 100 << 120;
}

void TestEmuBus::clockLoops()
{
    QFETCH(bool, timedWait);
    QFETCH(int, count);
    QFETCH(int, ms);
    QFETCH(int, sliceMs);
    // With 0 the emulator's own slice stays in force, which the loop below expects to be 2 ms.
    if (sliceMs)
        kemu::setWaitSliceMs(uint32_t(sliceMs));

    std::mutex m;
    std::condition_variable cv;
    // The counters are compared as differences, so waits counted before this point do not matter.
    const kemu::WaitCounts waits = kemu::waitCounts();
    QElapsedTimer real;
    real.start();
    int64_t start = kite_clock_now_ms();
    int64_t wallStart = 0;
    int32_t usec = 0;
    kite_clock_wall(&wallStart, &usec);
    for (int i = 0; i < count; i++) {
        if (!timedWait) {
            kite_clock_sleep_ms(uint32_t(ms));
            continue;
        }
        // The pattern device code uses for waits another thread may end.
        std::unique_lock<std::mutex> lock(m);
        // The code that waits must ask for the slice, block for that long and report the end with
        // the full time. A wait of 100 ms with a slice of 120 blocks 120 ms, yet moves the clock
        // by 100.
        uint32_t slice = kite_clock_wait_slice_ms(uint32_t(ms));
        QCOMPARE(slice, uint32_t(sliceMs ? sliceMs : 2));
        bool timedOut = cv.wait_for(lock, std::chrono::milliseconds(slice)) == std::cv_status::timeout;
        // Reporting the timeout is what moves the virtual clock, by the time asked for and not by
        // the slice.
        kite_clock_wait_done(uint32_t(ms), timedOut);
    }
    QCOMPARE(kite_clock_now_ms() - start, int64_t(count) * ms);
    int64_t wallEnd = 0;
    kite_clock_wall(&wallEnd, &usec);
    // The wall clock is compared in whole seconds. That works because each row adds up to full
    // seconds (180, 400 and 1), so the part below a second is the same at both ends.
    QCOMPARE(wallEnd - wallStart, int64_t(count) * ms / 1000);
    QVERIFY2(real.elapsed() < 5000, qPrintable(QString::number(real.elapsed())));
    // Plain sleeps are not waits, so the counters must not move in the row that sleeps.
    const int waited = timedWait ? count : 0;
    QCOMPARE(kemu::waitCounts().begun - waits.begun, uint64_t(waited));
    QCOMPARE(kemu::waitCounts().timedOut - waits.timedOut, uint64_t(waited));
    QCOMPARE(kemu::waitCounts().woken, waits.woken);
}

// A wait is counted as begun when its slice is taken, so another thread can
// tell when to end it; one ended by a notification counts as woken and
// leaves the clock where it was.
void TestEmuBus::waitCountsTellWakeUps()
{
    // The wait may really block for 60 seconds, far longer than the test takes, so it is the
    // notification that ends it and not the slice.
    kemu::setWaitSliceMs(60000);
    std::mutex m;
    std::condition_variable cv;
    bool notified = false;
    const kemu::WaitCounts before = kemu::waitCounts();
    const int64_t start = kite_clock_now_ms();
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        // Taken while the lock is held. Once the main thread sees the count rise it still cannot
        // get the mutex before wait_for releases it, so the flag is set when the waiter is already
        // waiting and the wake-up cannot be lost.
        const uint32_t slice = kite_clock_wait_slice_ms(2000);
        // This form of wait_for returns the value of the condition, so a wake-up without the flag
        // goes on waiting and is not taken for the notification.
        const bool timedOut = !cv.wait_for(lock, std::chrono::milliseconds(slice), [&] { return notified; });
        kite_clock_wait_done(2000, timedOut);
    });
    QElapsedTimer real;
    real.start();
    // Limited to 20 seconds of real time, so a waiter that never begins makes the test fail and
    // not hang in this loop.
    while (kemu::waitCounts().begun == before.begun && real.elapsed() < 20000)
        QThread::msleep(1);
    {
        std::lock_guard<std::mutex> lock(m);
        notified = true;
    }
    cv.notify_one();
    waiter.join();
    const kemu::WaitCounts after = kemu::waitCounts();
    QCOMPARE(after.begun - before.begun, uint64_t(1));
    QCOMPARE(after.woken - before.woken, uint64_t(1));
    QCOMPARE(after.timedOut, before.timedOut);
    QCOMPARE(kite_clock_now_ms(), start);
}

void TestEmuBus::callsRecordTheThread()
{
    std::thread::id worker;
    std::thread t([&worker] {
        // Written by the other thread and read after join(), which makes the access safe. The join
        // also fixes the order of the records: the worker's two calls first, then the two of this
        // thread.
        worker = std::this_thread::get_id();
        libusb_init(nullptr);
        libusb_exit(nullptr);
    });
    t.join();
    libusb_init(nullptr);
    libusb_exit(nullptr);

    auto c = kemu::calls();
    QCOMPARE(int(c.size()), 4);
    const char *names[] = {"libusb_init", "libusb_exit", "libusb_init", "libusb_exit"};
    for (int i = 0; i < 4; i++) {
        QCOMPARE(c[size_t(i)].function, std::string(names[i]));
        QCOMPARE(c[size_t(i)].thread == worker, i < 2);
        QCOMPARE(c[size_t(i)].thread == std::this_thread::get_id(), i >= 2);
    }
    QVERIFY(kemu::misuses().empty());
}

// Holds three contexts at once, two explicit ones and the default one, and ends them in an order
// that would expose state shared between them.
void TestEmuBus::explicitContexts()
{
    kemu::plug(kemu::makeKiteDevice(1));
    libusb_context *a = nullptr;
    libusb_context *b = nullptr;
    QCOMPARE(libusb_init(&a), 0);
    QCOMPARE(libusb_init(&b), 0);
    QVERIFY(a && b && a != b);
    QCOMPARE(libusb_init(nullptr), 0);
    QCOMPARE(kemu::contextReferences(), 3);

    libusb_device **la = nullptr;
    libusb_device **lb = nullptr;
    QCOMPARE(libusb_get_device_list(a, &la), ssize_t(1));
    QCOMPARE(libusb_get_device_list(b, &lb), ssize_t(1));
    QVERIFY(la[0] != lb[0]);  // each context has its own device objects
    libusb_device_handle *h = nullptr;
    // Opened from context a's list. Both lists are freed right after, so from there on the handle
    // alone keeps the device object.
    QCOMPARE(libusb_open(la[0], &h), 0);
    libusb_free_device_list(la, 1);
    libusb_free_device_list(lb, 1);
    QCOMPARE(libusb_claim_interface(h, 0), 0);
    // Contexts b and the default one may end while the handle is open, since it belongs to a.
    // Context a has to wait for libusb_close; an exit with an open handle is a misuse.
    libusb_exit(b);  // a handle of another context stays usable
    libusb_exit(nullptr);
    QCOMPARE(libusb_release_interface(h, 0), 0);
    libusb_close(h);
    libusb_exit(a);
    QCOMPARE(kemu::contextReferences(), 0);
    QCOMPARE(kemu::deviceReferences(), 0);
    QVERIFY(kemu::misuses().empty());
}

using HostAction = std::function<void(const std::shared_ptr<kemu::ApiDevice> &, libusb_device_handle *)>;
Q_DECLARE_METATYPE(HostAction)
static std::thread helper;  // joined by the test function

// A row's action is started just before a read of 300 ms and must return at once. Actions take
// effect after 60 ms while minMs is 50, which leaves room for timer rounding and still shows that
// the read really blocked.
void TestEmuBus::realTimeWaits_data()
{
    QTest::addColumn<HostAction>("during");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("minMs");

    QTest::newRow("answer to a request from another thread")
        << HostAction([](const std::shared_ptr<kemu::ApiDevice> &, libusb_device_handle *h) {
               // Sends from a second thread while the main thread is inside the read, so the
               // emulator must wake a blocked reader when an answer appears. The handle is used
               // here too, so it must stay open until the thread is joined.
               helper = std::thread([h] {
                   kite_clock_sleep_ms(60);
                   unsigned char ping[7] = {0x12, 0x34, 0, 0, 0, 0, 0};
                   int n = 0;
                   libusb_bulk_transfer(h, 0x02, ping, 7, &n, 100);
               });
           })
        << 0 << 50;
    QTest::newRow("unplug event") << HostAction([](const std::shared_ptr<kemu::ApiDevice> &dev, libusb_device_handle *) {
        kemu::at(60, [dev] { kemu::unplug(dev); });
    }) << int(LIBUSB_ERROR_NO_DEVICE) << 50;
    QTest::newRow("nothing comes") << HostAction([](const std::shared_ptr<kemu::ApiDevice> &, libusb_device_handle *) {})
                                   << int(LIBUSB_ERROR_TIMEOUT) << 300;
}

void TestEmuBus::realTimeWaits()
{
    QFETCH(HostAction, during);
    QFETCH(int, result);
    QFETCH(int, minMs);

    kemu::setVirtualTime(false);
    QVERIFY(!kemu::virtualTime());
    // On the real clock a slice is the whole wait; the 2 ms default applies to virtual time.
    QCOMPARE(kite_clock_wait_slice_ms(500), 500u);
    auto dev = kemu::makeApiDevice(123200042, 2);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x03EB, 0x2FDE, 1), 0);
    QElapsedTimer real;
    real.start();
    during(dev, host.handle);
    Bytes in;
    int rc = host.read(&in, 1024, 300);
    // Joined before the first check on the result, because a failing QCOMPARE returns from the
    // function and would leave the thread running with a handle in use. It must also come before
    // host.close().
    if (helper.joinable())
        helper.join();
    QCOMPARE(rc, result);
    QVERIFY2(real.elapsed() >= minMs && real.elapsed() < 2000, qPrintable(QString::number(real.elapsed())));
    if (result == 0)
        QCOMPARE(in, (Bytes{0x12, 0x34, 0x00, 0x00, 0x00}));
    host.close();
    QCOMPARE(kemu::openHandles(), 0);
    QVERIFY(kemu::misuses().empty());
}

// Switches between virtual and real time in both directions. Each reading is compared with the one
// before, since code that works out intervals would get negative ones from a clock that jumps
// back.
void TestEmuBus::timeNeverGoesBack()
{
    int64_t t0 = kite_clock_now_ms();
    kemu::advance(100000);  // virtual time runs ahead of the real clock
    QCOMPARE(kite_clock_now_ms(), t0 + 100000);
    // Virtual time is now 100 seconds ahead, so the real clock has to go on from there and not
    // from its own reading.
    kemu::setVirtualTime(false);
    int64_t t1 = kite_clock_now_ms();
    QVERIFY(t1 >= t0 + 100000);
    kite_clock_sleep_ms(20);
    int64_t t2 = kite_clock_now_ms();
    QVERIFY(t2 >= t1 + 20);
    kemu::setVirtualTime(true);
    QVERIFY(kite_clock_now_ms() >= t2);
    kemu::reset();  // keeps the clock
    QVERIFY(kite_clock_now_ms() >= t2);
}

// The bus column is the exact line the child process prints: the kind of clock, then per device
// the ids, release and port, and the details of its type. The diagnostic is a part of the child's
// error output, and an empty one means that output is not checked.
void TestEmuBus::demoModeFromEnvironment_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("diagnostic");
    QTest::newRow("api:1232") << "api:1232" << "real 03eb:2fde 0100 @1-1 api 123200042 2 radio 2\n" << "";
    QTest::newRow("api:1231") << "api:1231" << "real 03eb:2fde 0100 @1-1 api 123100042 2 radio 1\n" << "";
    QTest::newRow("kite-tx") << "kite-tx" << "real 22ca:1111 0000 @1-1 kite 1\n" << "";
    QTest::newRow("kite-rx") << "kite-rx" << "real 22ca:1111 0000 @1-1 kite 2\n" << "";
    QTest::newRow("dfu") << "dfu" << "real 03eb:2fde 0004 @1-1\n" << "";
    QTest::newRow("none") << "none" << "real\n" << "";
    QTest::newRow("unknown") << "api:12x" << "real\n" << "not understood";
    // The last unit names neither serial nor port. It gets 123100043, not ...42, because one api
    // unit stands before it, and port 1-1, the lowest one still free.
    QTest::newRow("several units, serials and ports")
        << "api:1232:123200418@1-4.2,kite-tx@1-5,dfu@3-6.1.2,api:1231"
        << "real 03eb:2fde 0100 @1-4.2 api 123200418 2 radio 2 | 22ca:1111 0000 @1-5 kite 1"
           " | 03eb:2fde 0004 @3-6.1.2 | 03eb:2fde 0100 @1-1 api 123100043 2 radio 1\n"
        << "";
    QTest::newRow("default ports in turn") << "api:1232,api:1232"
                                           << "real 03eb:2fde 0100 @1-1 api 123200042 2 radio 2"
                                              " | 03eb:2fde 0100 @1-2 api 123200043 2 radio 2\n"
                                           << "";
    // Each entry is valid by itself, but the clash rejects the whole value: the bus stays empty,
    // without even the first unit.
    QTest::newRow("two units on one port") << "kite-tx@1-4,dfu@1-4" << "real\n" << "not understood";
    QTest::newRow("serial of another model") << "api:1232:123100418" << "real\n" << "not understood";
    // Paths that must be refused: no port, bus 0, a port above 255, an empty step, eight levels
    // where seven are allowed, no bus, and no number at all.
    for (const char *port : {"1-", "0-1", "1-256", "1-2..3", "1-1.2.3.4.5.6.7.8", "1.2", "x"})
        QTest::newRow(qPrintable(QString("bad port %1").arg(port))) << QString("kite-tx@%1").arg(port) << "real\n"
                                                                     << "not understood";
    // A null string stands for a variable that is not set, as opposed to one set to an empty text.
    // This is the row in which the child stays on virtual time.
    QTest::newRow("unset") << QString() << "virtual\n" << "";
}

// The program run with --describe-bus prints what the library plugged at load.
static int describeBus()
{
    std::string line = kemu::virtualTime() ? "virtual" : "real";
    // The port as the libusb functions tell it, in list order (the plug order).
    std::vector<std::string> ports;
    libusb_device **list = nullptr;
    libusb_init(nullptr);
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    for (ssize_t i = 0; i < count; ++i) {
        uint8_t numbers[8];
        const int n = libusb_get_port_numbers(list[i], numbers, 8);
        std::string port = std::to_string(libusb_get_bus_number(list[i])) + "-";
        for (int k = 0; k < n; ++k)
            port += (k ? "." : "") + std::to_string(numbers[k]);
        // Marks a port whose single number disagrees with the end of its path, so that the exact
        // comparison in the test fails. The check n < 1 comes first and keeps numbers[n - 1]
        // inside the array.
        if (n < 1 || libusb_get_port_number(list[i]) != numbers[n - 1])
            port += "?";
        ports.push_back(port);
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(nullptr);
    // Pairs the emulator's devices with the ports collected from libusb by position, which works
    // because both follow the order of plugging. Should the list be shorter, "?" is printed
    // instead of reading past the end.
    size_t index = 0;
    for (const auto &dev : kemu::pluggedDevices()) {
        char id[32];
        const libusb_device_descriptor &d = dev->descriptor();
        std::snprintf(id, sizeof id, " %04x:%04x %04x", d.idVendor, d.idProduct, d.bcdDevice);
        if (index > 0)
            line += " |";
        line += id;
        line += " @" + (index < ports.size() ? ports[index] : std::string("?"));
        ++index;
        // The casts choose the extra fields by the concrete type; a device that is neither, such
        // as the boot loader, ends after its port. An api device without a radio prints 0 as the
        // side.
        if (auto api = std::dynamic_pointer_cast<kemu::ApiDevice>(dev))
            line += " api " + std::to_string(api->deviceNumber) + " " + std::to_string(api->revision) + " radio " +
                    std::to_string(api->radio ? api->radio->side : 0);
        if (auto kite = std::dynamic_pointer_cast<kemu::KiteDevice>(dev))
            line += " kite " + std::to_string(kite->radio.side);
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

// Needs a process of its own, because the variable is read when the library is loaded and changing
// it in the running test would come too late.
void TestEmuBus::demoModeFromEnvironment()
{
    QFETCH(QString, value);
    QFETCH(QString, bus);
    QFETCH(QString, diagnostic);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed first, so a value from the tester's own environment cannot reach the row that wants
    // it unset.
    env.remove("KITE_EMU");
    if (!value.isNull())
        env.insert("KITE_EMU", value);
    child.setProcessEnvironment(env);
    // Starts this same program; main() answers the option before any test runs, so the child does
    // not start tests of its own.
    child.start(QCoreApplication::applicationFilePath(), {"--describe-bus"});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardOutput()), bus);
    QString err = QString::fromLocal8Bit(child.readAllStandardError());
    if (!diagnostic.isEmpty())
        QVERIFY2(err.contains(diagnostic), qPrintable(err));
}

// Sends `count` OUT transfers of junk to the plugged first-generation device,
// then prints how much each record kept and the last transfer kept.
static int fillRecords(int count)
{
    UsbHost host;
    if (host.open(0x22CA, 0x1111, 0) != 0)
        return 1;
    // Each transfer carries its index, low byte first, so that the last one kept can be
    // recognised: 19999 is 0x4E1F, sent as 1F 4E and printed high byte first as 4e1f. Two bytes
    // tell up to 65536 transfers apart.
    for (int i = 0; i < count; ++i)
        if (host.send({0x01, uint8_t(i), uint8_t(i >> 8)}) != 0)
            return 1;
    const auto dev = kemu::pluggedDevices().at(0);
    const auto out = dev->outTransfers();
    // The line splits at its spaces into ten words, and demoModeBoundsRecords() takes the numbers
    // by position (1, 3, 5, 7 and 9). A change of the format needs a change there.
    std::printf("limit %zu out %zu bad %zu calls %zu last %02x%02x\n", kemu::recordLimit(), out.size(),
                dev->badFrames().size(), kemu::calls().size(), out.back()[2], out.back()[1]);
    return 0;
}

void TestEmuBus::recordLimit()
{
    // 0 stands for no limit, and it is also the value reset() brings back at the end of this test.
    QCOMPARE(kemu::recordLimit(), size_t(0));  // tests keep everything
    kemu::setRecordLimit(100);
    auto dev = kemu::makeKiteDevice(1);
    kemu::plug(dev);
    UsbHost host;
    QCOMPARE(host.open(0x22CA, 0x1111, 0), 0);
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(host.send({0x01, uint8_t(i), uint8_t(i >> 8)}), 0);
    const auto out = dev->outTransfers();
    // The lower bound of 50 allows older records to be dropped in blocks of up to half the limit,
    // not just one at a time.
    QVERIFY(out.size() >= 50 && out.size() <= 100);
    QCOMPARE(out.back(), (kemu::Bytes{0x01, uint8_t(999 & 0xFF), uint8_t(999 >> 8)}));
    // The first kept index plus the number kept must give 1000: with 100 records the first is 900.
    // Had newer ones been dropped, or gaps been left, the sum would not fit.
    QCOMPARE(out.front()[1] + 256 * out.front()[2], 1000 - int(out.size()));  // the newest, in order
    QVERIFY(dev->badFrames().size() <= 100 && !dev->badFrames().empty());
    QVERIFY(kemu::calls().size() <= 100);
    host.close();
    kemu::reset();
    QCOMPARE(kemu::recordLimit(), size_t(0));
}

// The demo mode runs for hours: what it keeps is bounded.
void TestEmuBus::demoModeBoundsRecords()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Selects the demo mode with one first-generation unit, the device fillRecords() opens by its
    // ids.
    env.insert("KITE_EMU", "kite-tx");
    child.setProcessEnvironment(env);
    // 20000 transfers are far more than the 4096 accepted below as the highest limit, so a record
    // without a bound would be noticed.
    child.start(QCoreApplication::applicationFilePath(), {"--fill-records", "20000"});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    const QStringList f = QString::fromLocal8Bit(child.readAllStandardOutput()).split(' ');
    QCOMPARE(f.size(), 10);
    const int limit = f[1].toInt();
    QVERIFY(limit > 0 && limit <= 4096);
    for (int i : {3, 5, 7})
        QVERIFY2(f[i].toInt() <= limit, qPrintable(f.join(' ')));
    // The last transfer must be among those kept: index 19999 in hex, padded to four digits, is
    // 4e1f. The trim takes off the line end.
    QCOMPARE(f[9].trimmed(), QString::number(19999, 16).rightJustified(4, '0'));
}

void TestEmuBus::hotplug_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("events");
    QTest::addColumn<QStringList>("seen");
    const int both = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // Plugging and unplugging the api unit gives these two events. The kite unit plugged in
    // between has another vendor id and must not appear.
    QTest::newRow("the controller's id, both events") << 0x03EB << both << QStringList{"+03eb:2fde", "-03eb:2fde"};
    QTest::newRow("any id, arrivals") << int(LIBUSB_HOTPLUG_MATCH_ANY) << int(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
                                      << QStringList{"+03eb:2fde", "+22ca:1111"};
    QTest::newRow("another id") << 0x04B4 << both << QStringList{};
}

// Callbacks run inside libusb_handle_events*, on the host's thread; the
// event source is readable exactly while events wait.
void TestEmuBus::hotplug()
{
    QFETCH(int, vendor);
    QFETCH(int, events);
    QFETCH(QStringList, seen);
    // This list belongs to the test file and kemu::reset() does not touch it, so without the clear
    // a row would also see the events of the row before.
    hotplugSeen.clear();
    QCOMPARE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
    QCOMPARE(libusb_init(nullptr), 0);
    libusb_hotplug_callback_handle handle = 0;
    // The flags are 0, so devices already present would not be reported; the devices are plugged
    // after this call for that reason.
    QCOMPARE(libusb_hotplug_register_callback(nullptr, events, 0, vendor, LIBUSB_HOTPLUG_MATCH_ANY,
                                              LIBUSB_HOTPLUG_MATCH_ANY, countEvent, nullptr, &handle),
             0);
    const libusb_pollfd **fds = libusb_get_pollfds(nullptr);
    QVERIFY(fds && fds[0] && !fds[1]);
    // Copied out before the list is freed, because the entries are not to be used after that.
    const int fd = fds[0]->fd;
    libusb_free_pollfds(fds);

    auto api = kemu::makeApiDevice(123200042, 2);
    auto radio = kemu::makeKiteDevice(1);
    kemu::plug(api);
    kemu::plug(radio);
    kemu::unplug(api);
    // Three changes have happened on the bus, but the descriptor turns readable only if one of
    // them passes this row's filter. In the row with another id it must stay quiet.
    QCOMPARE(readable(fd), !seen.isEmpty());
    QVERIFY(hotplugSeen.empty());  // nothing runs before the host handles events
    timeval zero{0, 0};
    // With a time of zero the call delivers what is waiting and returns at once. One call has to
    // deliver the whole queue, as the descriptor must be quiet afterwards.
    QCOMPARE(libusb_handle_events_timeout_completed(nullptr, &zero, nullptr), 0);
    QStringList got;
    for (const std::string &e : hotplugSeen)
        got << QString::fromStdString(e);
    QCOMPARE(got, seen);
    QVERIFY(!readable(fd));

    // Deregistered before the second unplug, so that this event must not be delivered, and before
    // libusb_exit, which records a misuse if a callback is still registered.
    libusb_hotplug_deregister_callback(nullptr, handle);
    kemu::unplug(radio);
    QCOMPARE(libusb_handle_events_timeout_completed(nullptr, &zero, nullptr), 0);
    QCOMPARE(int(hotplugSeen.size()), seen.size());
    libusb_exit(nullptr);
    QCOMPARE(kemu::deviceReferences(), 0);
    QVERIFY(kemu::misuses().empty());
}

// Plays a platform without hotplug: the capability must read 0 and a registration must fail
// without leaving a callback behind. Support is switched off before libusb_init and comes back
// with reset().
void TestEmuBus::hotplugNotSupported()
{
    kemu::setHotplugSupport(false);
    QCOMPARE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 0);
    QCOMPARE(libusb_init(nullptr), 0);
    QCOMPARE(libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0,
                                              LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                              LIBUSB_HOTPLUG_MATCH_ANY, countEvent, nullptr, nullptr),
             int(LIBUSB_ERROR_NOT_SUPPORTED));
    libusb_exit(nullptr);
    QCOMPARE(kemu::hotplugCallbacks(), 0);
    kemu::reset();
    QCOMPARE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG), 1);
}

int main(int argc, char **argv)
{
    // Both options are handled before QtTest sees the arguments, since it would reject them as
    // unknown. They serve the child processes that the demo mode tests start, and what they return
    // becomes the exit code checked there.
    if (argc == 2 && std::strcmp(argv[1], "--describe-bus") == 0)
        return describeBus();
    if (argc == 3 && std::strcmp(argv[1], "--fill-records") == 0)
        return fillRecords(std::atoi(argv[2]));
    QCoreApplication app(argc, argv);
    TestEmuBus test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_emubus.moc"
