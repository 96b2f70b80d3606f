// The upgrade sequencer against emulated devices that misbehave, on virtual
// time: one table of every upgrade step in each connection mode where it
// runs, with the device unplugged during the step, silent, answering with a
// refusal, another answer first or a wrong length, not coming back after a
// restart, coming back on the last allowed try, and coming back after the
// waits have run out.  Each case must end in the reports the sequencer
// specifies, within its waits, and the device must be back (or not) as the
// case says.
#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "radioimages.h"
#include "emulatorteardown.h"
#include "workerrig.h"

#include <QtTest>

#include <atomic>
#include <memory>

namespace {

const uint32_t LarkRx = 123200417;  // second generation, RX

// What goes wrong, and where.
struct Trouble {
    enum Kind {
        None,
        Fault,             // `fault` on the device that speaks the step
        RestartBack,       // the controller's restart (0x15) brings it back after `ms` (-1: never)
        RadioBack,         // every radio restart brings the radio back after `ms`
        Bootloader,        // the operator's reset shows the bootloader `ms` after the wait began (-1: never)
        DfuBack,           // after the flash the controller comes back after `ms` (-1: never)
        ToolFails,         // the DFU tool's flash run exits with 1
        FlashUnplug,       // the bootloader leaves the bus while the tool flashes (and the tool fails)
    };
    Kind kind = None;
    kemu::Fault fault;
    bool onRadio = false;  // the fault is the radio chip's (first-generation codes)
    int ms = 0;
};

Trouble faultOn(kemu::FaultKind kind, int code, bool radio = false, int times = -1, uint32_t delayMs = 0,
                int after = 0)
{
    Trouble t;
    t.kind = Trouble::Fault;
    t.fault = ::fault(kind, code, times);
    t.fault.delayMs = delayMs;
    t.fault.after = after;
    t.onRadio = radio;
    return t;
}

// The radio's next system restart (0xFF) keeps it off the bus for `ms`.
Trouble radioRestartTakes(uint32_t ms)
{
    return faultOn(kemu::FaultKind::Restart, 0xFF, true, 1, ms);
}

Trouble timed(Trouble::Kind kind, int ms)
{
    Trouble t;
    t.kind = kind;
    t.ms = ms;
    return t;
}

}  // namespace

Q_DECLARE_METATYPE(Trouble)

class TestUpgradeFaults : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void matrix_data();
    void matrix();

private:
    void checkDevice(int bits, const QStringList &upgrades, const Trouble &trouble, const kemu::ApiDevice *api,
                     const kemu::KiteRadio *radio, const Bytes &storageSaw);
    QByteArray m_controller, m_video, m_usb, m_radio1, m_radio2, m_storage;
    Container m_container{900, 700, 500};
    std::unique_ptr<QTemporaryDir> m_utils;
    std::unique_ptr<Rig> m_rig;
};

void TestUpgradeFaults::initTestCase()
{
    m_controller = QByteArray(3000, '\0');
    for (int i = 0; i < m_controller.size(); ++i)
        m_controller[i] = char((i * 7 + 3) % 251);
    m_video = m_controller.repeated(8);
    m_usb = m_controller.repeated(3);
    m_radio1 = hexImage(0x08010000, pattern(600, 4));
    m_radio2 = m_container.array();
    m_storage = "storageread=10\namimonrestore=\nstoragewriteback=10\n300=1,2\n";
}

void TestUpgradeFaults::init()
{
    kemu::reset();
    m_rig = std::make_unique<Rig>();
    m_utils = std::make_unique<QTemporaryDir>();
    QVERIFY(m_utils->isValid());
    // A stand-in DFU tool: its flash run exits with the code in flash.code.
    QFile tool(m_utils->filePath("dfu-programmer"));
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\nd=\"$(dirname \"$0\")\"\necho \"$2\" >> \"$d/calls.log\"\n"
               "[ \"$2\" = flash ] && [ -f \"$d/flash.code\" ] && exit \"$(cat \"$d/flash.code\")\"\nexit 0\n");
    tool.close();
    tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    m_rig->worker->setUtilsDir(m_utils->path());
}

void TestUpgradeFaults::cleanup()
{
    m_rig.reset();
    m_utils.reset();
    KEMU_TEARDOWN();
}

void TestUpgradeFaults::matrix_data()
{
    using K = kemu::FaultKind;
    QTest::addColumn<QString>("road");       // "api", "kite" (first generation) or "dfu" (bootloader)
    QTest::addColumn<int>("bits");
    QTest::addColumn<Trouble>("trouble");
    QTest::addColumn<QStringList>("upgrades");  // every upgradeFinished, in order
    QTest::addColumn<int>("back");           // the mode the device is found in afterwards; 0: gone
    QTest::addColumn<int>("withinMs");       // virtual time from the request to the last report
    QTest::addColumn<QByteArray>("script");  // the Radio 1 loader, or the Storage script; empty: the usual

    const Trouble none;
    auto row = [](const char *name, const char *road, int bits, const Trouble &t, const QStringList &upgrades,
                  int back, int within, const QByteArray &script = QByteArray()) {
        QTest::newRow(name) << QString(road) << bits << t << upgrades << back << within << script;
    };
    // Scripts with a restart of the radio in the middle.
    const QByteArray restartLoader = "amimonrestart=\nupgradeapp=\n";
    const QByteArray restartStorage = "storageread=10\namimonrestore=\namimonrestart=\nstoragewriteback=10\n300=1,2\n";

    // Controller through the API writer.
    row("api 1: clean", "api", 0x1, none, {"upg 1 1"}, 1, 10000);
    row("api 1: unplugged at the start", "api", 0x1, faultOn(K::Unplug, 0x11), {"upg 0 1"}, 0, 10000);
    row("api 1: unplugged during the data", "api", 0x1, faultOn(K::Unplug, 0x12), {"upg 0 1"}, 0, 10000);
    row("api 1: silent start, seven tries", "api", 0x1, faultOn(K::Silent, 0x11), {"upg 0 1"}, 1, 7 * 4000 + 5000);
    row("api 1: silent data", "api", 0x1, faultOn(K::Silent, 0x12), {"upg 0 1"}, 1, 10000);
    row("api 1: another answer first is waited past", "api", 0x1, faultOn(K::OtherCodeFirst, 0x12), {"upg 1 1"}, 1,
        10000);
    row("api 1: wrong reply length is not examined", "api", 0x1, faultOn(K::WrongLength, 0x12), {"upg 1 1"}, 1,
        10000);
    // The end command's answer is not examined.
    row("api 1: end answer of wrong length", "api", 0x1, faultOn(K::WrongLength, 0x13), {"upg 1 1"}, 1, 10000);
    row("api 1: silent end", "api", 0x1, faultOn(K::Silent, 0x13), {"upg 1 1"}, 1, 10000);
    // The final restart: the step is reported before it.
    row("api 1: not back after the final restart", "api", 0x1, timed(Trouble::RestartBack, -1), {"upg 1 1"}, 0,
        10000);

    // Video processor.
    row("api 2: clean", "api", 0x2, none, {"upg 1 2"}, 1, 10000);
    row("api 2: unplugged at the start", "api", 0x2, faultOn(K::Unplug, 0x21), {"upg 0 2"}, 0, 10000);
    row("api 2: unplugged during the data", "api", 0x2, faultOn(K::Unplug, 0x22), {"upg 0 2"}, 0, 10000);
    row("api 2: silent erase", "api", 0x2, faultOn(K::Silent, 0x21), {"upg 0 2"}, 1, 120000 + 10000);
    row("api 2: silent data", "api", 0x2, faultOn(K::Silent, 0x22), {"upg 0 2"}, 1, 10000);
    row("api 2: wrong reply length", "api", 0x2, faultOn(K::WrongLength, 0x22), {"upg 1 2"}, 1, 10000);
    row("api 2: silent end", "api", 0x2, faultOn(K::Silent, 0x23), {"upg 0 2"}, 1, 10000);
    // With a later step the device is restarted and awaited: 9 tries 2 s apart.
    row("api 2+8: back on the last try", "api", 0x2 | 0x8, timed(Trouble::RestartBack, 17000),
        {"upg 1 2", "upg 1 8"}, 1, 60000);
    row("api 2+8: back after the waits", "api", 0x2 | 0x8, timed(Trouble::RestartBack, 19500),
        {"upg 1 2", "upg 0 80"}, 1, 2000 + 9 * 2000 + 3000);
    row("api 2+8: never back", "api", 0x2 | 0x8, timed(Trouble::RestartBack, -1), {"upg 1 2", "upg 0 80"}, 0,
        2000 + 9 * 2000 + 3000);

    // USB driver.
    row("api 4: clean", "api", 0x4, none, {"upg 1 4"}, 1, 10000);
    row("api 4: silent erase", "api", 0x4, faultOn(K::Silent, 0x41), {"upg 0 4"}, 1, 60000 + 10000);
    row("api 4: unplugged at the start", "api", 0x4, faultOn(K::Unplug, 0x41), {"upg 0 4"}, 0, 10000);
    row("api 4: unplugged during the data", "api", 0x4, faultOn(K::Unplug, 0x42), {"upg 0 4"}, 0, 10000);
    row("api 4: silent data", "api", 0x4, faultOn(K::Silent, 0x42), {"upg 0 4"}, 1, 10000);
    row("api 4: wrong reply length", "api", 0x4, faultOn(K::WrongLength, 0x42), {"upg 1 4"}, 1, 10000);
    row("api 4: silent end", "api", 0x4, faultOn(K::Silent, 0x43), {"upg 0 4"}, 1, 10000);

    // Radio 1 through the pass-through.
    row("api 8: clean", "api", 0x8, none, {"upg 1 8"}, 1, 60000);
    row("api 8: pass-through never on", "api", 0x8, faultOn(K::Silent, 0x31), {"upg 0 8"}, 1, 7 * 3000 + 15000);
    row("api 8: line refused", "api", 0x8, faultOn(K::Nak, 0x8E, true), {"upg 0 8"}, 1, 60000);
    row("api 8: silent start of the upgrade", "api", 0x8, faultOn(K::Silent, 0x8C, true), {"upg 0 8"}, 1, 60000);
    row("api 8: line answer of wrong length", "api", 0x8, faultOn(K::WrongLength, 0x8E, true), {"upg 1 8"}, 1,
        60000);
    row("api 8: unplugged during the lines", "api", 0x8, faultOn(K::Unplug, 0x8E, true), {"upg 0 8"}, 0, 60000);
    // Missing answers the writer only logs.
    row("api 8: silent storage restore is passed over", "api", 0x8, faultOn(K::Silent, 0xD3, true), {"upg 1 8"}, 1,
        60000 + 10000);
    row("api 8: silent boot loader start is passed over", "api", 0x8, faultOn(K::Silent, 0x92, true), {"upg 1 8"},
        1, 60000 + 10000);
    row("api 8: silent completion", "api", 0x8, faultOn(K::Silent, 0x8F, true), {"upg 0 8"}, 1, 60000);
    // Behind the controller the radio's restart is not awaited: no tries.
    row("api 8: loader restarts the radio first", "api", 0x8, none, {"upg 1 8"}, 1, 60000, restartLoader);
    row("api 8: loader restart unanswered", "api", 0x8, faultOn(K::Silent, 0xFF, true, 1), {"upg 1 8"}, 1,
        60000 + 10000, restartLoader);
    row("api 8: unplugged at the loader restart", "api", 0x8, faultOn(K::Unplug, 0xFF, true), {"upg 0 8"}, 0, 60000,
        restartLoader);

    // Radio 2 through the pass-through.
    row("api 10: clean", "api", 0x10, none, {"upg 1 10"}, 1, 60000);
    // The radio answers the start with "boot loader started" (0xF5).
    row("api 10: start refused", "api", 0x10, faultOn(K::Nak, 0xF5, true), {"upg 0 10"}, 1, 400000);
    row("api 10: silent start", "api", 0x10, faultOn(K::Silent, 0xF5, true), {"upg 0 10"}, 1, 400000);
    row("api 10: pass-through never on", "api", 0x10, faultOn(K::Silent, 0x31), {"upg 0 10"}, 1,
        5000 + 7 * 3000 + 15000);
    row("api 10: unplugged at the start", "api", 0x10, faultOn(K::Unplug, 0xF5, true), {"upg 0 10"}, 0, 400000);
    row("api 10: silent chunk request", "api", 0x10, faultOn(K::Silent, 0xE3, true), {"upg 0 10"}, 1, 400000);
    row("api 10: chunk request of wrong length", "api", 0x10, faultOn(K::WrongLength, 0xE3, true), {"upg 0 10"}, 1,
        60000);
    row("api 10: unplugged during the chunks", "api", 0x10, faultOn(K::Unplug, 0xE3, true, -1, 0, 2), {"upg 0 10"},
        0, 60000);

    // Storage through the pass-through: the switch, then the script's
    // last retried action.
    row("api 20: clean", "api", 0x20, none, {"upg 1 20"}, 1, 60000);
    row("api 20: every cell write refused", "api", 0x20, faultOn(K::Nak, 0x8B, true), {"upg 0 20"}, 1, 120000);
    row("api 20: pass-through never on", "api", 0x20, faultOn(K::Silent, 0x31), {"upg 0 20"}, 1, 30000);
    row("api 20: silent cell read", "api", 0x20, faultOn(K::Silent, 0xD2, true), {"upg 1 20"}, 1, 60000);
    // A read of no bytes saves nothing: the cell is not written back.
    row("api 20: cell read of wrong length", "api", 0x20, faultOn(K::WrongLength, 0xD2, true), {"upg 1 20"}, 1,
        60000);
    row("api 20: unplugged during the script", "api", 0x20, faultOn(K::Unplug, 0xD2, true), {"upg 0 20"}, 0, 60000);
    row("api 20: script restart unanswered", "api", 0x20, faultOn(K::Silent, 0xFF, true), {"upg 1 20"}, 1, 60000,
        restartStorage);

    // The whole second-generation batch.
    row("api: every step", "api", 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20, none,
        {"upg 1 1", "upg 1 2", "upg 1 4", "upg 1 8", "upg 1 10", "upg 1 20"}, 1, 120000);
    row("api: a failing step ends the batch", "api", 0x1 | 0x2 | 0x8, faultOn(K::Silent, 0x22),
        {"upg 1 1", "upg 0 2"}, 1, 20000);

    // Controller through the bootloader, from the second-generation device:
    // 90 polls 1 s apart, then 5 reconnect tries 2 s apart.
    row("api 40: bootloader on the last poll", "api", 0x40, timed(Trouble::Bootloader, 89500), {"upg 1 40"}, 1,
        90000 + 15000);
    row("api 40: bootloader after the polls", "api", 0x40, timed(Trouble::Bootloader, 90500), {"upg 0 40"}, 3,
        91000);
    row("api 40: no bootloader", "api", 0x40, timed(Trouble::Bootloader, -1), {"upg 0 40"}, 1, 91000);
    row("api 40: back on the last reconnect try", "api", 0x40, timed(Trouble::DfuBack, 9000), {"upg 1 40"}, 1,
        20000);
    row("api 40: back after the reconnect tries", "api", 0x40, timed(Trouble::DfuBack, 11000),
        {"upg 1 40", "upg 0 80"}, 1, 20000);
    row("api 40: never back after the flash", "api", 0x40, timed(Trouble::DfuBack, -1), {"upg 1 40", "upg 0 80"}, 0,
        20000);
    row("api 40: tool fails", "api", 0x40, timed(Trouble::ToolFails, 0), {"upg 0 40"}, 3, 10000);
    row("api 40+2: the steps after the flash run on the device that came back", "api", 0x40 | 0x2, none,
        {"upg 1 40", "upg 1 2"}, 1, 30000);

    // First-generation device.
    row("kite 8: clean", "kite", 0x8, none, {"upg 1 8"}, 2, 60000);
    row("kite 8: line refused", "kite", 0x8, faultOn(K::Nak, 0x8E, true), {"upg 0 8"}, 2, 60000);
    row("kite 8: silent boot loader start", "kite", 0x8, faultOn(K::Silent, 0x8C, true), {"upg 0 8"}, 2, 60000);
    row("kite 8: unplugged during the lines", "kite", 0x8, faultOn(K::Unplug, 0x8E, true), {"upg 0 8"}, 0, 60000);
    // The boot loader re-enumerates: 5 tries 2 s apart.
    row("kite 8: boot loader back on the last try", "kite", 0x8, timed(Trouble::RadioBack, 9000), {"upg 1 8"}, 2,
        120000);
    row("kite 8: boot loader back after the tries", "kite", 0x8, timed(Trouble::RadioBack, 11000), {"upg 0 8"}, 2,
        120000);
    row("kite 8: line answer of wrong length", "kite", 0x8, faultOn(K::WrongLength, 0x8E, true), {"upg 1 8"}, 2,
        60000);
    // A boot loader that does not tell its version gets the boot agent first.
    row("kite 8: boot loader version cut short", "kite", 0x8, faultOn(K::WrongLength, 0x8D, true), {"upg 1 8"}, 2,
        120000);
    // The loader's restart waits for the radio: 30 tries 5 s apart.
    row("kite 8: loader restart, back on the last try", "kite", 0x8, radioRestartTakes(149000), {"upg 1 8"}, 2,
        150000 + 60000, restartLoader);
    row("kite 8: loader restart, back after the tries", "kite", 0x8, radioRestartTakes(152000), {"upg 0 8"}, 2,
        150000 + 15000, restartLoader);
    row("kite 10: clean", "kite", 0x10, none, {"upg 1 10"}, 2, 60000);
    row("kite 10: start refused", "kite", 0x10, faultOn(K::Nak, 0xF5, true), {"upg 0 10"}, 2, 400000);
    row("kite 10: unplugged at the start", "kite", 0x10, faultOn(K::Unplug, 0xF5, true), {"upg 0 10"}, 0, 400000);
    row("kite 10: silent start", "kite", 0x10, faultOn(K::Silent, 0xF5, true), {"upg 0 10"}, 2, 400000);
    row("kite 10: silent chunk request", "kite", 0x10, faultOn(K::Silent, 0xE3, true), {"upg 0 10"}, 2, 60000);
    row("kite 10: chunk request of wrong length", "kite", 0x10, faultOn(K::WrongLength, 0xE3, true), {"upg 0 10"}, 2,
        60000);
    row("kite 10: unplugged during the chunks", "kite", 0x10, faultOn(K::Unplug, 0xE3, true, -1, 0, 2),
        {"upg 0 10"}, 0, 60000);
    // The restart after the write: 30 tries 5 s apart.
    row("kite 10: back on the last try after the write", "kite", 0x10, radioRestartTakes(149000), {"upg 1 10"}, 2,
        150000 + 20000);
    row("kite 10: back after the tries after the write", "kite", 0x10, radioRestartTakes(152000), {"upg 0 10"}, 2,
        150000 + 20000);
    row("kite 10: never back after the write", "kite", 0x10, faultOn(K::Unplug, 0xFF, true), {"upg 0 10"}, 0,
        150000 + 20000);
    row("kite 20: clean", "kite", 0x20, none, {"upg 1 20"}, 2, 60000);
    row("kite 20: cell writes refused", "kite", 0x20, faultOn(K::Nak, 0x8B, true), {"upg 0 20"}, 2, 120000);
    row("kite 20: silent cell writes", "kite", 0x20, faultOn(K::Silent, 0x8B, true), {"upg 0 20"}, 2, 120000);
    row("kite 20: cell read of wrong length", "kite", 0x20, faultOn(K::WrongLength, 0xD2, true), {"upg 1 20"}, 2,
        60000);
    row("kite 20: unplugged during the script", "kite", 0x20, faultOn(K::Unplug, 0xD2, true), {"upg 0 20"}, 0,
        60000);
    // The script's restart: 5 tries 2 s apart.
    row("kite 20: script restart, back on the last try", "kite", 0x20, radioRestartTakes(9000), {"upg 1 20"}, 2,
        60000, restartStorage);
    row("kite 20: script restart, back after the tries", "kite", 0x20, radioRestartTakes(12000), {"upg 0 20"}, 2,
        60000, restartStorage);
    row("kite: every radio step", "kite", 0x8 | 0x10 | 0x20, none, {"upg 1 8", "upg 1 10", "upg 1 20"}, 2, 400000);
    // Not there on this link: failed at once, nothing restarted.
    row("kite 2: not served on this link", "kite", 0x2, none, {"upg 0 2"}, 2, 5000);
    // The controller becomes a second-generation one.
    row("kite 40: controller flashed, device returns as second generation", "kite", 0x40, none, {"upg 1 40"}, 1,
        30000);
    // The close that reports it gone fails the radio step: it is not run on
    // a device that is no longer the one it was meant for.
    row("kite 40+8: the radio step is failed by the close", "kite", 0x40 | 0x8, none, {"upg 1 40", "upg 0 8"}, 1,
        30000);
    row("kite 40: no bootloader", "kite", 0x40, timed(Trouble::Bootloader, -1), {"upg 0 40"}, 2, 95000);
    row("kite 40: bootloader on the last poll", "kite", 0x40, timed(Trouble::Bootloader, 89500), {"upg 1 40"}, 1,
        90000 + 15000);
    row("kite 40: bootloader after the polls", "kite", 0x40, timed(Trouble::Bootloader, 90500), {"upg 0 40"}, 3,
        95000);
    row("kite 40: never back after the flash", "kite", 0x40, timed(Trouble::DfuBack, -1), {"upg 1 40", "upg 0 80"},
        0, 20000);
    row("kite 40: tool fails", "kite", 0x40, timed(Trouble::ToolFails, 0), {"upg 0 40"}, 3, 10000);

    // The controller found in its bootloader.
    // Nothing follows the flash: the controller then starts as itself.
    row("dfu 40: clean", "dfu", 0x40, none, {"upg 1 40"}, 1, 5000);
    row("dfu 40: tool fails", "dfu", 0x40, timed(Trouble::ToolFails, 0), {"upg 0 40"}, 3, 5000);
    row("dfu 40: unplugged during the flash", "dfu", 0x40, timed(Trouble::FlashUnplug, 0), {"upg 0 40"}, 0, 5000);
}

void TestUpgradeFaults::matrix()
{
    QFETCH(QString, road);
    QFETCH(int, bits);
    QFETCH(Trouble, trouble);
    QFETCH(QStringList, upgrades);
    QFETCH(int, back);
    QFETCH(int, withinMs);
    QFETCH(QByteArray, script);

    auto api = kemu::makeApiDevice(LarkRx, 2);
    auto kite = kemu::makeKiteDevice(1);
    auto bootloader = kemu::makeDfuBootloader();
    std::shared_ptr<kemu::Device> first = road == "api" ? std::shared_ptr<kemu::Device>(api)
        : road == "kite"                                ? std::shared_ptr<kemu::Device>(kite)
                                                        : bootloader;
    kemu::KiteRadio *radio = road == "kite" ? &kite->radio : api->radio.get();
    kemu::plug(first);
    m_rig->start();
    const QString connected = road == "api" ? "conn 1 1" : road == "kite" ? "conn 1 2" : "conn 1 3";
    QVERIFY(waitFor([&] { return m_rig->recorder.has(connected); }, 5000));
    if (road == "api")
        QVERIFY(waitFor([&] { return m_rig->recorder.infoMasks() & 0x20; }));  // radio versions read

    // The device's answers to the controller's steps come from the image
    // the operator's reset and the tool would bring: scheduled on the worker
    // thread at the moment the step reaches them.
    KiteCommsThread *worker = m_rig->worker;
    std::atomic<int64_t> lastReport{0};
    QObject watcher;
    connect(worker, &KiteCommsThread::upgradeFinished, &watcher, [&](bool ok, int id) {
        lastReport = kemu::nowMs();
        if (ok && id == KiteCommsThread::FileControllerDfu) {
            const int backMs = trouble.kind == Trouble::DfuBack ? trouble.ms : 3000;
            if (backMs >= 0)
                kemu::at(uint32_t(backMs), [bootloader, api] {
                    kemu::unplug(bootloader);
                    kemu::plug(api);
                });
            else
                kemu::at(3000, [bootloader] { kemu::unplug(bootloader); });
        }
    }, Qt::DirectConnection);
    // Cell 10 as the Storage step finds it (an earlier step may have
    // restored the radio's storage).
    Bytes storageSaw;
    connect(worker, &KiteCommsThread::sendDebugOutput, &watcher, [&](const QString &line) {
        if (!line.startsWith("Upgrade Status - starting Storage upgrade"))
            return;
        kemu::Lock lock;
        auto cell = radio->cells.find(10);
        storageSaw = cell == radio->cells.end() ? Bytes() : cell->second;
    }, Qt::DirectConnection);
    connect(worker, &KiteCommsThread::upgradeProgess, &watcher, [&](qlonglong done, qlonglong, int id) {
        if (id != KiteCommsThread::FileControllerDfu || done > 0)
            return;
        if (done == 0) {
            // The tool is about to run.
            if (trouble.kind == Trouble::FlashUnplug)
                kemu::unplug(bootloader);
            return;
        }
        const int appearMs = trouble.kind == Trouble::Bootloader ? trouble.ms : 2500;
        if (appearMs < 0)
            return;
        kemu::at(uint32_t(appearMs), [bootloader, first] {
            kemu::unplug(first);
            kemu::plug(bootloader);
        });
    }, Qt::DirectConnection);

    {
        kemu::Lock lock;
        switch (trouble.kind) {
        case Trouble::Fault:
            if (trouble.onRadio && road == "api")
                api->addFault(trouble.fault);  // the radio's codes match through the pass-through
            else
                first->addFault(trouble.fault);
            break;
        case Trouble::RestartBack:
            api->restartBackAfterMs = trouble.ms < 0 ? 1000000000u : uint32_t(trouble.ms);
            break;
        case Trouble::RadioBack:
            radio->restartBackMs = uint32_t(trouble.ms);
            break;
        case Trouble::ToolFails:
        case Trouble::FlashUnplug: {
            QFile code(m_utils->filePath("flash.code"));
            QVERIFY(code.open(QIODevice::WriteOnly));
            code.write("1");
            break;
        }
        default:
            break;
        }
        radio->cells[10] = {7, 7, 7};  // what the storage script saves and writes back
    }

    const int64_t requested = kemu::nowMs();
    KiteCommsThread::UpgradeBatch batch;
    if (bits & (KiteCommsThread::FileControllerApi | KiteCommsThread::FileControllerDfu)) {
        batch.controller = &m_controller;
        batch.controllerThroughDfu = bits & KiteCommsThread::FileControllerDfu;
    }
    if (bits & KiteCommsThread::FileVideoProcessor)
        batch.videoProcessor = &m_video;
    if (bits & KiteCommsThread::FileUsbDriver)
        batch.usbDriver = &m_usb;
    if (bits & KiteCommsThread::FileRadio1) {
        batch.radio1 = &m_radio1;
        if (!script.isEmpty())
            batch.radio1Loader = &script;
    }
    if (bits & KiteCommsThread::FileRadio2)
        batch.radio2 = &m_radio2;
    if (bits & KiteCommsThread::FileStorage)
        batch.storage = script.isEmpty() ? &m_storage : &script;
    worker->requestUpgrades(batch);

    const Recorder &rec = m_rig->recorder;
    auto reports = [&rec] { return rec.events.filter(QRegularExpression("^upg ")); };
    QVERIFY2(waitFor([&] { return reports().size() >= upgrades.size() && worker->upgradeRequests() == 0
                                  && !worker->upgradeRunning(); }, 60000),
             qPrintable(rec.events.join(" | ")));
    // Some more passes: nothing else is reported for this batch.
    QTest::qWait(60);
    QCOMPARE(reports(), upgrades);
    // A request may wait for the end of the pass it arrived in (2 s).
    QVERIFY2(lastReport - requested <= withinMs + 2000,
             qPrintable(QString("last report after %1 ms").arg(lastReport - requested)));

    if (back == 0) {
        QVERIFY(waitFor([&] { return !worker->isConnected() && worker->usbCommsMode() != KiteCommsThread::DfuBootloader; }));
        QTest::qWait(60);
        QVERIFY(!worker->isConnected());
    } else {
        QVERIFY2(waitFor([&] { return worker->usbCommsMode() == back && (back == 3 || worker->isConnected()); }),
                 qPrintable(rec.events.join(" | ")));
    }
    checkDevice(bits, upgrades, trouble, api.get(), radio, storageSaw);
}

// What the device holds: every step reported done has put its image there
// whole; a step the batch never reached has not touched the device.
void TestUpgradeFaults::checkDevice(int bits, const QStringList &upgrades, const Trouble &trouble,
                                    const kemu::ApiDevice *api, const kemu::KiteRadio *radio, const Bytes &storageSaw)
{
    int done = 0, reported = 0;
    for (const QString &report : upgrades) {
        const int id = int(report.section(' ', 2).toUInt(nullptr, 16));
        reported |= id;
        if (report.startsWith("upg 1"))
            done |= id;
    }
    auto data = [](const QByteArray &a) { return Bytes(a.begin(), a.end()); };
    auto faultOnRadio = [&trouble](int code) { return trouble.kind == Trouble::Fault && trouble.fault.code == code; };
    kemu::Lock lock;

    auto wholeImage = [&](const kemu::ApiDevice::ImageWrite &w, const QByteArray &image) {
        return w.ended && w.data == data(image);
    };
    if (done & KiteCommsThread::FileControllerApi)
        QVERIFY(wholeImage(api->controllerWrite, m_controller) && api->controllerChecksumOk);
    if (done & KiteCommsThread::FileVideoProcessor)
        QVERIFY(wholeImage(api->videoProcessorWrite, m_video));
    if (done & KiteCommsThread::FileUsbDriver)
        QVERIFY(wholeImage(api->usbDriverWrite, m_usb));
    if (done & KiteCommsThread::FileRadio1) {
        QVERIFY(!radio->completed.empty());
        QVERIFY(radio->completed.back() == imageOf(m_radio1));
        QCOMPARE(int(radio->mode), int(kemu::KiteRadio::Mode::Application));
    }
    if (done & KiteCommsThread::FileRadio2) {
        QVERIFY(radio->macComplete);
        QVERIFY(radio->daemon == m_container.daemon);
        QVERIFY(radio->macImage == (radio->side == 2 ? m_container.rx : m_container.tx));
    }
    if (done & KiteCommsThread::FileStorage) {
        QCOMPARE(radio->cells.count(300), size_t(1));
        QVERIFY(radio->cells.at(300) == (Bytes{1, 2}));
        // The saved cell is back after the restore; one whose read brought
        // nothing was not saved and stays restored (empty).
        if (faultOnRadio(0xD2) || storageSaw.empty())
            QCOMPARE(radio->cells.count(10), size_t(0));
        else
            QVERIFY(radio->cells.count(10) && radio->cells.at(10) == storageSaw);
    }
    QFile calls(m_utils->filePath("calls.log"));
    if (done & KiteCommsThread::FileControllerDfu) {
        QVERIFY(calls.open(QIODevice::ReadOnly));
        QCOMPARE(calls.readAll(), QByteArray("erase\nflash\nstart\n"));
    }

    const int untouched = bits & ~reported;
    if (untouched & KiteCommsThread::FileControllerApi)
        QCOMPARE(api->controllerWrite.starts, 0);
    if (untouched & KiteCommsThread::FileVideoProcessor)
        QCOMPARE(api->videoProcessorWrite.starts, 0);
    if (untouched & KiteCommsThread::FileUsbDriver)
        QCOMPARE(api->usbDriverWrite.starts, 0);
    if (untouched & KiteCommsThread::FileRadio1)
        QCOMPARE(radio->erases, 0);
    if (untouched & KiteCommsThread::FileRadio2)
        QVERIFY(radio->macStart.empty());
    if (untouched & KiteCommsThread::FileStorage)
        QCOMPARE(radio->cells.count(300), size_t(0));
    if (untouched & KiteCommsThread::FileControllerDfu)
        QVERIFY(!calls.exists());
}

QTEST_GUILESS_MAIN(TestUpgradeFaults)
#include "tst_upgradefaults.moc"
