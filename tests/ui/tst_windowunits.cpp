// The main window with several units plugged in: the chooser and what it
// shows, switching units, units another process or program holds, and the
// unit the window starts on.
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QStandardItemModel>
#include <QtTest>

#include <unistd.h>

#include <memory>

#include "api_device.h"
#include "emulatorteardown.h"
#include "kemu.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "unitclaim.h"
#include "updatesdialog.h"
#include "windowprobe.h"

namespace {

const int Wait = 20000;  // real ms; the device side runs on virtual time

using Api = std::shared_ptr<kemu::ApiDevice>;

Api plugAt(uint32_t deviceNumber, uint8_t revision, const char *port)
{
    auto device = kemu::makeApiDevice(deviceNumber, revision);
    device->setPort(port);
    kemu::plug(device);
    return device;
}

int calls(const char *function)
{
    int n = 0;
    for (const kemu::UsbCall &call : kemu::calls())
        n += call.function == function;
    return n;
}

// Only identity reads reached it (an open for the list, or to see whether
// it is the chosen serial number): pass-through off and the identity.
bool onlyIdentified(const Api &device)
{
    kemu::Lock lock;
    for (const kemu::Bytes &frame : device->frames()) {
        if (frame[2] != 0x32 && frame[2] != 0x02)
            return false;
    }
    return device->restarts == 0 && device->upgradeModes == 0;
}

}  // namespace

class TestWindowUnits : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<updatesdialog> w;

    template <typename T>
    T *child(const char *name) const
    {
        return namedChild<T>(w.get(), name);
    }
    QGroupBox *chooser() const { return child<QGroupBox>("unitChooserGroupBox"); }
    QComboBox *list() const { return child<QComboBox>("unitComboBox"); }
    QString serialLabel() const { return child<QLabel>("serialNumLabel")->text(); }
    QString modelLabel() const { return child<QLabel>("deviceTypeLabel")->text(); }
    KiteCommsThread *worker() const { return w->commsThread(); }
    QStringList entries() const
    {
        QStringList texts;
        for (int i = 0; i < list()->count(); ++i)
            texts << list()->itemText(i);
        return texts;
    }
    bool entryEnabled(int i) const
    {
        auto *model = qobject_cast<QStandardItemModel *>(list()->model());
        return model && model->item(i) && model->item(i)->isEnabled();
    }
    void start(const UnitChoice &choice = UnitChoice())
    {
        w = std::make_unique<updatesdialog>(nullptr, choice);
        w->show();
    }
    bool shows(uint32_t serial, uint8_t revision) const
    {
        return serialLabel() == serialText(serial, revision)
            && modelLabel() == modelDisplayName(int(serial / 100000u));
    }
    // Several passes of the worker on the virtual clock.
    void letPassesRun()
    {
        const uint64_t begun = kemu::waitCounts().begun;
        QTRY_VERIFY_WITH_TIMEOUT(kemu::waitCounts().begun >= begun + 4, Wait);
    }

private slots:
    void init() { kemu::reset(); }

    void cleanup()
    {
        w.reset();
        KEMU_TEARDOWN();
    }

    // One unit: the window as it always was, and the unit never opened for
    // a list.  Three: the chooser in the logo's place, by port.
    void chooserShown_data()
    {
        QTest::addColumn<int>("units");
        QTest::newRow("one unit") << 1;
        QTest::newRow("three units") << 3;
    }

    void chooserShown()
    {
        QFETCH(int, units);
        kemu::clearCalls();
        std::vector<Api> plugged{plugAt(123200417, 2, "1-4.2")};
        if (units == 3) {
            plugged.push_back(plugAt(123100005, 1, "1-5"));
            plugged.push_back(plugAt(91400012, 4, "2-1"));
        }
        start();
        QTRY_VERIFY_WITH_TIMEOUT(shows(123200417, 2), Wait);
        if (units == 1) {
            letPassesRun();
            QVERIFY(chooser()->isHidden());
            QVERIFY(child<QLabel>("kiteLogoLabel")->isVisible());
            QCOMPARE(calls("libusb_open"), 1);
            return;
        }
        const QStringList expected{"1-4.2 \u00b7 LARK HDMI RX \u00b7 123200417B",
                                   "1-5 \u00b7 LARK HDMI TX \u00b7 123100005A",
                                   "2-1 \u00b7 " + modelDisplayName(914) + " \u00b7 91400012D"};
        QTRY_COMPARE_WITH_TIMEOUT(entries(), expected, Wait);
        QVERIFY(chooser()->isVisible());
        QVERIFY(!child<QLabel>("kiteLogoLabel")->isVisible());
        QCOMPARE(list()->currentIndex(), 0);
        QVERIFY(list()->isEnabled());
        QCOMPARE(child<QLabel>("unitStateLabel")->text(), QString("3 devices plugged in"));
        // The others were identified, nothing more.
        QVERIFY(onlyIdentified(plugged[1]));
        QVERIFY(onlyIdentified(plugged[2]));
        // An unplug leaves one: the window as before.
        kemu::unplug(plugged[1]);
        kemu::unplug(plugged[2]);
        QTRY_VERIFY_WITH_TIMEOUT(chooser()->isHidden(), Wait);
        QVERIFY(child<QLabel>("kiteLogoLabel")->isVisible());
        QVERIFY(shows(123200417, 2));
    }

    // The second unit chosen: the link to the first is closed and the
    // second one driven; the first hears nothing more.
    void chooseAnother()
    {
        auto a = plugAt(123200417, 2, "1-4.2");
        auto b = plugAt(123100005, 1, "1-5");
        auto c = plugAt(91400012, 4, "2-1");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(shows(123200417, 2), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(list()->count(), 3, Wait);
        QTRY_VERIFY_WITH_TIMEOUT(worker()->radioVersions().size() == 7, Wait);
        {
            kemu::Lock lock;
            a->clearRecords();
            b->clearRecords();
        }
        list()->setCurrentIndex(1);
        emit list()->activated(1);
        QTRY_VERIFY_WITH_TIMEOUT(shows(123100005, 1), Wait);
        QCOMPARE(worker()->unitPort(), QString("1-5"));
        QTRY_COMPARE_WITH_TIMEOUT(list()->currentIndex(), 1, Wait);
        QVERIFY(statusLog(w.get()).contains("Connection Status - Switching to the Lumetra device on port 1-5.\n"));
        letPassesRun();
        {
            kemu::Lock lock;
            // At most the ping of a pass that began before the pick was served.
            for (const kemu::Bytes &frame : a->frames())
                QCOMPARE(int(frame[2]), 0x00);
            QVERIFY(!b->frames().empty());
            a->clearRecords();
        }
        letPassesRun();
        {
            kemu::Lock lock;
            QVERIFY(a->frames().empty());
        }
        QVERIFY(onlyIdentified(c));
        // The unit let go keeps the identity read of it while it was driven.
        QCOMPARE(entries().value(0), QString("1-4.2 \u00b7 LARK HDMI RX \u00b7 123200417B"));
        // And back again.
        emit list()->activated(0);
        QTRY_VERIFY_WITH_TIMEOUT(shows(123200417, 2), Wait);
    }

    // The unit picked is unplugged and one is left: the chooser goes and
    // the window drives the one there, as it would alone.
    void pickedUnitGone()
    {
        plugAt(123200417, 2, "1-4.2");
        auto b = plugAt(123100005, 1, "1-5");
        start();
        QTRY_VERIFY_WITH_TIMEOUT(shows(123200417, 2), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(list()->count(), 2, Wait);
        emit list()->activated(1);
        QTRY_VERIFY_WITH_TIMEOUT(shows(123100005, 1), Wait);
        kemu::unplug(b);
        QTRY_VERIFY_WITH_TIMEOUT(chooser()->isHidden(), Wait);
        QTRY_VERIFY_WITH_TIMEOUT(shows(123200417, 2), Wait);
        QVERIFY(!worker()->unitChoice().chosen());
        QCOMPARE(child<QLabel>("connectionStatusLabel")->text(), QString("<font color='green'>Connected</font>"));
    }

    // A unit another process claimed and one another program holds: shown
    // busy, with who holds it, never chosen, never reset.
    void busyUnits()
    {
        auto a = plugAt(123200417, 2, "1-4.2");
        auto b = plugAt(123100005, 1, "1-5");
        auto c = plugAt(91400012, 4, "2-1");
        {
            kemu::Lock lock;
            c->refuseClaims(true);
        }
        UnitClaims other;
        QVERIFY(other.take(UnitClaims::portKey("1-5"), "1-5", "123100005A", nullptr));
        kemu::clearCalls();
        start();
        QTRY_VERIFY_WITH_TIMEOUT(shows(123200417, 2), Wait);
        const QString held = QString("in use by process %1").arg(long(getpid()));
        QTRY_COMPARE_WITH_TIMEOUT(entries(), QStringList({"1-4.2 \u00b7 LARK HDMI RX \u00b7 123200417B",
                                                          "1-5 \u00b7 LARK HDMI TX \u00b7 123100005A \u00b7 busy",
                                                          "2-1 \u00b7 busy"}),
                                  Wait);
        QVERIFY(entryEnabled(0));
        QVERIFY(!entryEnabled(1));
        QVERIFY(!entryEnabled(2));
        QCOMPARE(list()->itemData(1, Qt::ToolTipRole).toString(), held);
        QCOMPARE(list()->itemData(2, Qt::ToolTipRole).toString(), QString("in use by another program"));
        QCOMPARE(child<QLabel>("unitStateLabel")->text(), QString("2 devices are in use elsewhere"));
        // Picked anyway: nothing changes.
        emit list()->activated(1);
        letPassesRun();
        QVERIFY(!worker()->unitChoice().chosen());
        QVERIFY(shows(123200417, 2));
        QCOMPARE(calls("libusb_reset_device"), 0);
        kemu::Lock lock;
        QVERIFY(b->frames().empty());
        QVERIFY(c->frames().empty());
    }

    // A unit freed by the other process becomes a choice without a plug.
    void busyUnitFreed()
    {
        plugAt(123200417, 2, "1-4.2");
        auto b = plugAt(123100005, 1, "1-5");
        auto other = std::make_unique<UnitClaims>();
        QVERIFY(other->take(UnitClaims::portKey("1-5"), "1-5", std::string(), nullptr));
        start();
        QTRY_COMPARE_WITH_TIMEOUT(entries().value(1), QString("1-5 \u00b7 busy"), Wait);
        other.reset();
        QTRY_COMPARE_WITH_TIMEOUT(entries().value(1), QString("1-5 \u00b7 LARK HDMI TX \u00b7 123100005A"), Wait);
        QVERIFY(entryEnabled(1));
    }

    // --device: the window starts on that unit, by port or by serial number.
    void startsOnTheChosenUnit_data()
    {
        QTest::addColumn<QString>("device");
        QTest::newRow("by port") << "1-5";
        QTest::newRow("by serial number") << "123100005";
        QTest::newRow("by serial number and revision") << "123100005A";
    }

    void startsOnTheChosenUnit()
    {
        QFETCH(QString, device);
        auto a = plugAt(123200417, 2, "1-4.2");
        auto b = plugAt(123100005, 1, "1-5");
        UnitChoice choice;
        QVERIFY(parseUnitChoice(device.toStdString(), &choice));
        start(choice);
        QTRY_VERIFY_WITH_TIMEOUT(shows(123100005, 1), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(list()->currentIndex(), 1, Wait);
        letPassesRun();
        QVERIFY(shows(123100005, 1));
        QVERIFY(onlyIdentified(a));
    }

    // A unit listed while it was alone (never opened for the list then) is
    // identified once a second one makes the chooser appear.
    void loneUnitIdentifiedWhenAnotherComes()
    {
        auto a = plugAt(123200417, 2, "1-4.2");
        UnitChoice choice;
        QVERIFY(parseUnitChoice("1-5", &choice));
        start(choice);
        letPassesRun();
        QVERIFY(chooser()->isHidden());
        plugAt(123100005, 1, "1-5");
        QTRY_VERIFY_WITH_TIMEOUT(shows(123100005, 1), Wait);
        QTRY_COMPARE_WITH_TIMEOUT(entries(), QStringList({"1-4.2 \u00b7 LARK HDMI RX \u00b7 123200417B",
                                                          "1-5 \u00b7 LARK HDMI TX \u00b7 123100005A"}),
                                  Wait);
        QVERIFY(onlyIdentified(a));
    }
};

QTEST_MAIN(TestWindowUnits)
#include "tst_windowunits.moc"
