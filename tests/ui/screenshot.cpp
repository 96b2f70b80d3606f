// Pictures of the window and its dialogs against emulated devices, drawn
// offscreen: kite_ui_screenshot DIR
//
// Every tab with a LARK HDMI RX (and the program's Update Available button), the settings dialogs as the window opens
// them for a LARK HDMI TX and for a first-generation transmitter, the busy
// dialog and a result, the instruction dialogs, and the Upgrade tab's pages
// with the demo package before, during and after an upgrade; the unit chooser
// with three units plugged in (one held by another process), closed and
// open, and the window with one unit.  Each dialog gets a
// plain title strip, so that its title shows in the picture.
#include <QApplication>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QMessageBox>
#include <QSemaphore>
#include <QTableWidget>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QProgressDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>
#include <functional>

#include "api_device.h"
#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "originakiteresetlupdatedialog.h"
#include "reconnectusbcabledialog.h"
#include "selectkitemodeldialog.h"
#include "unitclaim.h"
#include "servicerecord.h"
#include "updatesdialog.h"
#include "windowrecord.h"

namespace {

// Set once in main() from the DIR argument; save() and severalUnitsScene() build their file paths
// from it.
QDir outDir;
// The scenes and their helpers add a line here and mostly go on, so that one missing picture does
// not cost the others. main() prints the lines at the end and turns a non-empty list into exit
// status 1.
QStringList failures;

// Polls `done` while this thread's event loop keeps running, so the window goes on handling
// signals and timers during the wait. The condition is called many times and must have no side
// effects. A condition that is never true makes this a plain pause, used below with 300 ms.
bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asked afresh rather than taken from the loop, so a condition that came true during the last
    // slice of events still counts as met.
    return done();
}

// The widget as a window manager would frame it: a title strip on top.
QImage framed(QWidget *w)
{
    const QPixmap body = w->grab();
    // severalUnitsScene() places the open list by this height as well, as the 26 in its QPoint(1,
    // 26); the two must change together.
    const int strip = 26;
    // One pixel stays free at the left, right and bottom for the grey border, and the strip's fill
    // starts at y = 1 to leave one at the top. A 400 x 300 widget gives 402 x 327: the body covers
    // x 1 to 400 and y 26 to 325.
    QImage image(body.width() + 2, body.height() + strip + 1, QImage::Format_RGB32);
    image.fill(QColor(120, 120, 120));
    QPainter p(&image);
    p.fillRect(1, 1, body.width(), strip - 1, QColor(222, 224, 228));
    QFont f(QStringLiteral("Liberation Sans"));
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(40, 40, 40));
    p.drawText(QRect(10, 1, body.width() - 20, strip - 1), Qt::AlignVCenter | Qt::AlignLeft, w->windowTitle());
    p.drawPixmap(1, strip, body);
    return image;
}

// Pictures the widget in its present state, under outDir. A failed write is only noted in
// `failures`. It is also called from ModalAnswers scripts, inside a modal dialog's own event loop.
void save(QWidget *w, const QString &name)
{
    // Pending layout and text changes are handled first; a page or tab switched just before would
    // otherwise be grabbed half updated.
    QApplication::processEvents();
    const QString path = outDir.filePath(name + QStringLiteral(".png"));
    if (!framed(w).save(path, "PNG"))
        failures << QStringLiteral("%1: cannot write %2").arg(name, path);
    else
        QTextStream(stdout) << path << '\n';
}

// Finds the tab by its visible title, so the order of the tabs does not matter. A title that
// matches none leaves the current tab in front and notes no failure.
void showTab(updatesdialog &window, const QString &title)
{
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("kiteOptionsTabs"));
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == title)
            tabs->setCurrentIndex(i);
}

// Runs one of the window's setting slots and pictures the dialog it opens
// (`before` may change the dialog first); the dialog is then cancelled, or
// accepted when `accept` is set.
void pictureDialog(updatesdialog &window, ModalAnswers &answers, const char *slot, const char *dialogClass,
                   const QString &name, const std::function<void(QDialog *)> &before = {}, bool accept = false)
{
    // Drops the scripts and records of earlier calls, so that `opened` and `boxes` tell below only
    // what this slot brought up. It also removes a script set with onBox().
    answers.clear();
    // The lambda holds references to this call's parameters. It is never run after they are gone,
    // because the clear() at the end removes it.
    answers.on(dialogClass, [&](QDialog *d) {
        if (before)
            before(d);
        save(d, name);
        if (accept)
            d->accept();
        else
            d->reject();
    });
    // The window lives on this thread, so the slot runs as a direct call. While it sits in the
    // dialog's event loop, the timer in ModalAnswers fires and runs the script above; by the time
    // the call returns, the dialog has been pictured and closed.
    QMetaObject::invokeMethod(&window, slot);
    // `opened` gets a name only when a script ran, so empty means that no dialog of exactly
    // `dialogClass` came up. The first message box recorded meanwhile, if there is one, gives the
    // reason.
    if (answers.opened.empty()) {
        QString why = QStringLiteral("the dialog did not open");
        if (!answers.boxes.empty())
            why = QStringLiteral("the window said \"%1\"").arg(answers.boxes.front().text);
        failures << QStringLiteral("%1: %2").arg(name, why);
    }
    answers.clear();
}

// Waits until the comms thread knows the model, the window's label shows its name and the first
// radio version byte is no longer 0. Testing both the thread and the label keeps a picture from
// being taken while only one of them is up to date.
bool waitForModel(updatesdialog &window, int modelId)
{
    auto *model = window.findChild<QLabel *>(QStringLiteral("deviceTypeLabel"));
    return waitFor([&] {
        const QByteArray radio = window.commsThread()->radioVersions();
        return window.commsThread()->modelInfo().modelId == modelId && model->text() == modelDisplayName(modelId)
               && !radio.isEmpty() && quint8(radio.at(0)) != 0;
    });
}

// A receiver: every tab.
void receiverScene()
{
    kemu::reset();
    updatesdialog window(nullptr);
    window.show();
    // Before a device is plugged in.
    save(&window, QStringLiteral("tab-pairing-awaiting"));
    // The device number carries the model: 123200417 / 100000 = 1232, the id awaited on the next
    // line. The other scenes pair 123100042 with 1231 and 128900042 with 1289 in the same way.
    kemu::plug(kemu::makeApiDevice(123200417, 2));
    if (!waitForModel(window, 1232))
        failures << QStringLiteral("LARK HDMI RX: not shown as connected with its radio");
    // Tab title, then picture name. The title must equal the tab's text, since showTab() stays on
    // the previous tab when nothing matches.
    const QList<QPair<QString, QString>> tabs{{"Pairing", "tab-pairing"},
                                              {"Settings", "tab-settings"},
                                              {"Upgrade", "tab-upgrade"},
                                              {"Screen Controls", "tab-screen-controls"},
                                              {"Status", "tab-status"},
                                              {"About", "tab-about"}};
    for (const auto &t : tabs) {
        showTab(window, t.first);
        save(&window, t.second);
    }
    // The other instruction pages the pairing rules choose.
    showTab(window, QStringLiteral("Pairing"));
    auto *pages = window.findChild<QStackedWidget *>(QStringLiteral("pairingStackedWidget"));
    // The page the window chose for this device is kept and put back after the loop, so that the
    // last picture of the scene shows it again.
    const int current = pages->currentIndex();
    const QList<QPair<int, QString>> others{{0, "tab-pairing-rx-ir"}, {1, "tab-pairing-menu"}};
    for (const auto &o : others) {
        pages->setCurrentIndex(o.first);
        save(&window, o.second);
    }
    pages->setCurrentIndex(current);

    // What a newer release of the program looks like at the top right.
    window.findChild<QPushButton *>(QStringLiteral("kiteManageUpdateBtn"))->show();
    save(&window, QStringLiteral("window-update-available"));
}

// A second-generation transmitter: its settings and their dialogs, the busy
// dialog while the device takes its time, and the result.
void apiTransmitterScene()
{
    kemu::reset();
    // This is the one scene that pictures a dialog while a delay runs, the 600 ms set further
    // down.
    kemu::setVirtualTime(false);
    auto device = kemu::makeApiDevice(123100042, 1);
    device->radio->parameters[0x57] = {13};                    // Europe Indoors
    // The 5500/5520 MHz pair switched off: 20 MHz units of frequency x 10.
    device->radio->parameters[0x16B] = {0xD8, 0xD6, 0xA0, 0xD7};
    device->audioPhase = 0;
    // Plugged in only after its parameters are set, so the window's first reading already finds
    // them. The switched-off pair is stored low byte first: 0xD8, 0xD6 is 0xD6D8 = 55000, or 5500
    // MHz, and 0xA0, 0xD7 is 0xD7A0 = 55200, or 5520 MHz.
    kemu::plug(device);
    updatesdialog window(nullptr);
    ModalAnswers answers;
    window.show();
    if (!waitForModel(window, 1231)) {
        failures << QStringLiteral("LARK HDMI TX: not shown as connected with its radio");
        return;
    }
    // The result is not checked: if the region or the name does not arrive within 20 seconds, the
    // scene goes on and pictures what the tab shows.
    waitFor([&] { return window.commsThread()->regionRetrieved() && window.commsThread()->txNameRetrieved(); });
    showTab(window, QStringLiteral("Settings"));
    save(&window, QStringLiteral("tab-settings-lark-tx"));
    // The slot is called by name and the dialog is recognised by its meta-object class name.
    // Renaming either shows up only at run time, as a "did not open" failure.
    pictureDialog(window, answers, "on_selectRegionButton_clicked", "apiconfiguration", "dialog-region-api");
    pictureDialog(window, answers, "on_selectFreqChannelsButton_clicked", "ConfigFreqChannelsDialog",
                  "dialog-frequencies-api");
    pictureDialog(window, answers, "on_setAudioPhaseButton_clicked", "AudioPhaseControlDialog", "dialog-audio-phase");
    pictureDialog(window, answers, "on_setTxNameButton_clicked", "osdnamedialog", "dialog-tx-name");

    // The fan write answers late, so the busy dialog stays up to be pictured.
    {
        // The lock lives only in this block, so it is given back before the dialog is accepted and
        // the command goes out.
        kemu::Lock lock;
        kemu::Fault late;
        late.kind = kemu::FaultKind::Late;
        late.code = 0x03;
        late.times = 1;
        late.delayMs = 600;  // within the command's 1000 ms
        device->addFault(late);
    }
    // Accepted, unlike the other dialogs pictured this way: accepting is what sends the fan write.
    // Index 2 is chosen in the dialog's combo box before the picture is taken.
    pictureDialog(window, answers, "on_selectFanModeButton_clicked", "FanControlDialog", "dialog-fan-mode",
                  [](QDialog *d) { d->findChild<QComboBox *>()->setCurrentIndex(2); }, true);
    bool resultShown = false;
    // Set only now, because pictureDialog() ends with clear(), which would have removed it. With a
    // box script in place ModalAnswers neither records nor closes boxes, so the script must call
    // done() itself.
    answers.onBox([&](QMessageBox *box) {
        save(box, QStringLiteral("dialog-result"));
        resultShown = true;
        box->done(0);
    });
    auto *busy = window.findChild<QProgressDialog *>(QStringLiteral("requestBusyDialog"));
    // ModalAnswers leaves progress dialogs alone, so this one stays up until the window hides it
    // and is pictured from here.
    if (waitFor([&] { return busy->isVisible(); }, 2000))
        save(busy, QStringLiteral("dialog-busy"));
    else
        failures << QStringLiteral("dialog-busy: the busy dialog did not show");
    if (!waitFor([&] { return resultShown; }))
        failures << QStringLiteral("dialog-result: no result box");
}

// A Nimbus2 transmitter: a controller-based model whose radio keeps the
// first-generation settings, so it has every setting button.
void nimbus2Scene()
{
    kemu::reset();
    auto device = kemu::makeApiDevice(128900042, 3);
    device->radio->parameters[0x01] = {4};
    device->radio->parameters[0x7C] = {1};
    kemu::plug(device);
    updatesdialog window(nullptr);
    ModalAnswers answers;
    window.show();
    if (!waitForModel(window, 1289)) {
        failures << QStringLiteral("Nimbus2 TX: not shown as connected with its radio");
        return;
    }
    showTab(window, QStringLiteral("Settings"));
    save(&window, QStringLiteral("tab-settings-nimbus2-tx"));
    pictureDialog(window, answers, "on_setHighQualityModeButton_clicked", "highqualitymodedialog",
                  "dialog-high-quality");
}

// A first-generation transmitter, identified by the operator.
void firstGenerationScene()
{
    kemu::reset();
    auto device = kemu::makeKiteDevice(1);
    device->radio.parameters[0x01] = {7};  // Japan outdoors
    // 5550 and 5630 switched off, as (lower, upper) half-channel pairs.
    kemu::Bytes off{uint8_t((5550 - 4910) / 5), uint8_t((5550 - 4890) / 5), uint8_t((5630 - 4910) / 5),
                    uint8_t((5630 - 4890) / 5)};
    // The list has a fixed length of 28 bytes, room for 14 pairs; the 12 unused ones are zero.
    off.resize(28, 0);
    device->radio.parameters[0x7F] = off;
    kemu::plug(device);
    updatesdialog window(nullptr);
    ModalAnswers answers;
    // Registered before the window is shown, because the window opens this dialog on its own while
    // waitForModel() runs the event loop, not in answer to a slot called from here.
    answers.on("SelectKiteModelDialog", [&](QDialog *d) {
        // The cast holds because ModalAnswers runs this script only for a dialog whose class name
        // is exactly SelectKiteModelDialog.
        auto *select = static_cast<SelectKiteModelDialog *>(d);
        select->setModelIndex(4);  // Cirrus-X HDMI TX
        save(d, QStringLiteral("dialog-select-model"));
        d->accept();
    });
    window.show();
    // 621 is the model id that the choice of index 4 above leads to; the two belong together.
    if (!waitForModel(window, 621)) {
        failures << QStringLiteral("first-generation TX: not shown as connected with its radio");
        return;
    }
    waitFor([&] { return window.commsThread()->regionRetrieved() && window.commsThread()->channelsRetrieved(); });
    showTab(window, QStringLiteral("Settings"));
    save(&window, QStringLiteral("tab-settings-radio1-tx"));
    // The same button as in apiTransmitterScene(), but for this transmitter it opens another
    // class, Configuration instead of apiconfiguration.
    pictureDialog(window, answers, "on_selectRegionButton_clicked", "Configuration", "dialog-region");
    pictureDialog(window, answers, "on_selectFreqChannelsButton_clicked", "ConfigFreqChannelsDialog",
                  "dialog-frequencies");
}

// The Upgrade tab with the demo package: the wizard's two pages, the
// advanced page before, during and after the whole batch.
void upgradeScene()
{
    kemu::reset();
    updatesdialog window(nullptr);
    window.show();
    ModalAnswers answers;
    auto device = kemu::makeApiDevice(123200417, 2);
    kemu::plug(device);
    if (!waitForModel(window, 1232)) {
        failures << QStringLiteral("upgrade: the LARK HDMI RX was not shown with its radio");
        return;
    }
    // Radio 2's version as well, so that the table shows every row's.
    waitFor([&] {
        const QByteArray radio = window.commsThread()->radioVersions();
        // The size is tested first, so that at(3) stays within the array. Byte 0 belongs to the
        // first radio and byte 3 to the second.
        return radio.size() == 7 && quint8(radio.at(3)) != 0;
    });
    showTab(window, QStringLiteral("Upgrade"));
    QFile file(QStringLiteral(KITE_DEMO_PACKAGE));
    // The package has to be loaded before the pages are pictured, as they and the table show its
    // contents.
    if (!file.open(QIODevice::ReadOnly) || !window.loadPackage(file.readAll())) {
        failures << QStringLiteral("upgrade: the demo package did not load");
        return;
    }
    auto *pages = window.findChild<QStackedWidget *>(QStringLiteral("upgradeStackedWidget"));
    pages->setCurrentIndex(1);
    save(&window, QStringLiteral("tab-upgrade-wizard-loaded"));
    pages->setCurrentIndex(2);
    save(&window, QStringLiteral("tab-upgrade-wizard-options"));
    // Page 0 is the advanced page with the table; pages 1 and 2 are the wizard's.
    pages->setCurrentIndex(0);
    auto *table = window.findChild<QTableWidget *>(QStringLiteral("tableWidget"));
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->isRowHidden(row))
            continue;
        // Ticks each box the window left enabled and clears the disabled ones, so the batch covers
        // everything that can be upgraded. Hidden rows keep their state.
        if (auto *check = table->cellWidget(row, 3)->findChild<QCheckBox *>())
            check->setChecked(check->isEnabled());
    }
    save(&window, QStringLiteral("tab-upgrade-advanced"));

    // Half way through the video processor: the worker waits for the picture.
    QSemaphore held, go;
    std::atomic<bool> once{false};
    // Context object of the connection below. Declared after the semaphores and the flag, it is
    // destroyed before them and takes the connection with it, so the lambda is not called once
    // they are gone.
    QObject hold;
    // The connection is direct, so the lambda runs on the emitting thread and blocks the upgrade
    // itself. Queued, it would run on this thread and wait here for a release that only this
    // thread gives.
    QObject::connect(window.commsThread(), &KiteCommsThread::upgradeProgess, &hold,
                     [&](qlonglong done, qlonglong total, int id) {
                         // With a total of 1000, a report of 500 passes by and 501 stops the
                         // worker. The exchange comes last, so the flag is used up only by a
                         // report that meets the other conditions, and the worker stops just once.
                         if (id == KiteCommsThread::FileVideoProcessor && total > 0 && done * 2 > total
                             && !once.exchange(true)) {
                             held.release();
                             go.acquire();
                         }
                     },
                     Qt::DirectConnection);
    QMetaObject::invokeMethod(&window, "on_upgradeBtn_clicked");
    // Polled instead of acquired, because blocking here would stop the event loop that the window
    // needs to get the upgrade going.
    if (!waitFor([&] { return held.available() > 0; })) {
        failures << QStringLiteral("upgrade: the video processor write did not start");
        // Given in advance: a worker that reaches the halfway point after this would otherwise
        // wait for ever while the window is being closed.
        go.release();
        return;
    }
    held.acquire();
    waitFor([&] { return false; }, 300);  // the reports so far reach the window
    save(&window, QStringLiteral("tab-upgrade-during"));
    // The dialog is looked up by its object name and may be absent; then its picture is left out
    // without a failure.
    if (auto *progress = window.findChild<QProgressDialog *>(QStringLiteral("upgradeBusyDialog")))
        save(progress, QStringLiteral("dialog-upgrade-progress"));
    // Put in place while the worker still stands at `go`, so that the completion box cannot come
    // up before it.
    answers.onBox([&](QMessageBox *box) {
        if (box->text() == QLatin1String("Firmware upgrade completed successfully."))
            save(box, QStringLiteral("dialog-upgrade-complete"));
        // A box script replaces the recording in ModalAnswers, so it is done here; the wait below
        // searches `boxes` for the success text and would otherwise run into its limit of two
        // minutes.
        answers.boxes.push_back({box->windowTitle(), box->text(), box->icon()});
        box->done(0);
    });
    go.release();
    const bool done = waitFor(
        [&] {
            for (const RecordedBox &b : answers.boxes)
                if (b.text == QLatin1String("Firmware upgrade completed successfully."))
                    return true;
            return false;
        },
        120000);
    if (!done) {
        failures << QStringLiteral("upgrade: the batch did not complete");
        return;
    }
    // The new versions as read back.
    waitFor([&] { return table->item(4, 1)->text() == QLatin1String("2.2.0.1"); });
    // The wait above watches a single cell; this pause lets the other rows catch up before the
    // picture.
    waitFor([&] { return false; }, 300);
    save(&window, QStringLiteral("tab-upgrade-after"));
}

// Several units: the chooser in the logo's place, closed and open, one of
// the units held by another process; then one unit alone, the window as
// it always is.
void severalUnitsScene()
{
    kemu::reset();
    // The port is set before plugging in, so that each of the three units shows up at a place of
    // its own. The two units that are later unplugged are kept in variables.
    auto plugAt = [](uint32_t deviceNumber, uint8_t revision, const char *port) {
        auto device = kemu::makeApiDevice(deviceNumber, revision);
        device->setPort(port);
        kemu::plug(device);
        return device;
    };
    plugAt(123200417, 2, "1-4.2");
    auto transmitter = plugAt(123100005, 1, "1-5");
    auto ember = plugAt(91400012, 4, "2-1");
    // A second UnitClaims object plays the other process. It takes the transmitter's port, 1-5,
    // before the window exists, so the window finds that unit already held.
    UnitClaims otherProcess;
    otherProcess.take(UnitClaims::portKey("1-5"), "1-5", "123100005A", nullptr);
    {
        updatesdialog window(nullptr);
        window.show();
        auto *list = window.findChild<QComboBox *>(QStringLiteral("unitComboBox"));
        // The count of 3 includes the held unit: it stays in the list although another holder has
        // it.
        if (!waitForModel(window, 1232) || !waitFor([&] { return list->count() == 3; })) {
            failures << QStringLiteral("several units: the chooser did not list three units");
            return;
        }
        save(&window, QStringLiteral("window-units"));
        list->showPopup();
        QWidget *popup = list->view()->window();
        if (!waitFor([&] { return popup->isVisible(); }, 2000)) {
            failures << QStringLiteral("several units: the chooser's list did not open");
            return;
        }
        QApplication::processEvents();
        // The open list is a window of its own, drawn where it opened over
        // the window; it may reach past the window's edge.
        const QImage frame = framed(&window);
        const QPixmap open = popup->grab();
        // The list's corner in the framed picture: its offset from the window on the screen, plus
        // the (1, 26) at which framed() draws the body. A list at (340, 90) over a window at (100,
        // 50) lands at (241, 66).
        const QPoint at = QPoint(1, 26) + popup->mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0));
        // The smallest rectangle holding both. If the list starts left of or above the frame, its
        // corner is negative, so everything is drawn shifted by -all.topLeft(): a left edge of -5
        // moves both pictures 5 pixels to the right.
        const QRect all = frame.rect().united(QRect(at, open.size()));
        QImage image(all.size(), QImage::Format_RGB32);
        image.fill(QColor(250, 250, 250));
        QPainter p(&image);
        p.drawImage(-all.topLeft(), frame);
        p.drawPixmap(at - all.topLeft(), open);
        p.end();
        // save() takes a widget and this picture is put together from two, so the writing and its
        // report are repeated here.
        const QString path = outDir.filePath(QStringLiteral("window-units-open.png"));
        if (!image.save(path, "PNG"))
            failures << QStringLiteral("window-units-open: cannot write %1").arg(path);
        else
            QTextStream(stdout) << path << '\n';
        list->hidePopup();
    }
    // The first window is gone by now, closed at the end of the block above. The new one below
    // starts with just the receiver plugged in and has no earlier list to shrink.
    kemu::unplug(transmitter);
    kemu::unplug(ember);
    updatesdialog window(nullptr);
    window.show();
    if (!waitForModel(window, 1232))
        failures << QStringLiteral("one unit: not shown as connected with its radio");
    save(&window, QStringLiteral("window-units-one"));
}

// The Status tab's Service Record dialog of a LARK HDMI RX with a week of
// history: an upgrade, a setting, and this connection.
void serviceRecordScene()
{
    kemu::reset();
    // Declared before the window, so the directory and the database in it are removed only after
    // the window has been destroyed.
    QTemporaryDir dir;
    const QString location = dir.filePath(QStringLiteral("service-record.sqlite"));
    {
        // The block closes this record before the window opens the same file.
        ServiceRecord record(location);
        const QString sha = QStringLiteral("3f9a6c0e5b1d47a28c6e9f0b2d4a7c1e8b3f5d9a0c2e4f6a8b1d3c5e7f9a0b2c");
        // Writes one row. Serial, revision and model are those of the device plugged in below, so
        // the written history and the live connection belong to one unit. `package` is set for the
        // upgrade rows only.
        auto add = [&](const char *time, RecordEvent event, const QJsonObject &before, const QJsonObject &after,
                       const QString &result, const QString &failure, bool package) {
            RecordEntry e;
            // The trailing Z makes Qt read the time as UTC, whatever the zone of the machine.
            e.time = QDateTime::fromString(QString::fromLatin1(time), Qt::ISODate);
            e.serial = 123200417;
            e.revision = 2;
            e.modelId = 1232;
            e.port = QStringLiteral("1-1");
            e.program = QStringLiteral("KiteManager");
            e.programVersion = updatesdialog::programVersion();
            e.event = event;
            if (package) {
                e.packageFile = QStringLiteral("lumetra-4.1.0.bin");
                e.packageVersion = QStringLiteral("4.1.0");
                e.packageSha256 = sha;
            }
            e.before = before;
            e.after = after;
            e.result = result;
            e.failure = failure;
            record.write(&e);
        };
        const QJsonObject old{{QStringLiteral("controller"), QStringLiteral("1.5")},
                              {QStringLiteral("video-processor"), QStringLiteral("2.2.0")}};
        const QJsonObject now{{QStringLiteral("controller"), QStringLiteral("1.6")},
                              {QStringLiteral("video-processor"), QStringLiteral("2.2.1")}};
        // The rows go in oldest first and tell one story: identified, an upgrade that fails at the
        // controller, a second that gets through both steps, then the presets and a changed
        // setting.
        add("2026-12-22T09:14:02Z", RecordEvent::Identified, {}, old, QStringLiteral("identified"), {}, false);
        add("2026-12-22T09:15:40Z", RecordEvent::UpgradeStarted, old, now, QStringLiteral("started"), {}, true);
        add("2026-12-22T09:16:05Z", RecordEvent::StepEnded, {{QStringLiteral("controller"), QStringLiteral("1.5")}},
            {}, QStringLiteral("failed"), QStringLiteral("controller: failed"), true);
        // The failed run's `after` names the video processor alone, still at its old version; the
        // controller, whose step failed, has no value there, just as in the step's own row.
        add("2026-12-22T09:16:05Z", RecordEvent::UpgradeEnded, old, {{QStringLiteral("video-processor"), QStringLiteral("2.2.0")}},
            QStringLiteral("failed"), QStringLiteral("controller: failed"), true);
        add("2026-12-22T09:31:12Z", RecordEvent::UpgradeStarted, old, now, QStringLiteral("started"), {}, true);
        add("2026-12-22T09:31:40Z", RecordEvent::StepEnded, {{QStringLiteral("controller"), QStringLiteral("1.5")}},
            {{QStringLiteral("controller"), QStringLiteral("1.6")}}, QStringLiteral("done"), {}, true);
        add("2026-12-22T09:33:02Z", RecordEvent::StepEnded, {{QStringLiteral("video-processor"), QStringLiteral("2.2.0")}},
            {{QStringLiteral("video-processor"), QStringLiteral("2.2.1")}}, QStringLiteral("done"), {}, true);
        add("2026-12-22T09:33:30Z", RecordEvent::UpgradeEnded, old, now, QStringLiteral("done"), {}, true);
        add("2026-12-22T09:34:10Z", RecordEvent::LutPresetsRestored, {}, {}, QStringLiteral("done"), {}, false);
        add("2026-12-28T16:02:44Z", RecordEvent::SettingChanged, {{QStringLiteral("region"), recordtext::region(true, 13)}},
            {{QStringLiteral("region"), recordtext::region(true, 10)}}, QStringLiteral("applied"), {}, false);
    }
    updatesdialog window(nullptr);
    // Set before the window is shown and the device plugged in, so that the window adds its own
    // row for this connection to the prepared file.
    window.serviceRecord()->setLocationOption(location);
    window.show();
    auto device = kemu::makeApiDevice(123200417, 2);
    kemu::plug(device);
    if (!waitForModel(window, 1232)
        || !waitFor([&] { return window.serviceRecord()->watcher() && window.serviceRecord()->watcher()->rowsWritten() > 0; })) {
        failures << QStringLiteral("dialog-service-record: the unit was not identified");
        return;
    }
    ModalAnswers answers;
    answers.on("ServiceRecordDialog", [](QDialog *d) {
        save(d, QStringLiteral("dialog-service-record"));
        d->accept();
    });
    // Returns after the script above has closed the dialog, so `opened` can be checked right away.
    window.serviceRecord()->showRecord();
    if (answers.opened.empty())
        failures << QStringLiteral("dialog-service-record: the dialog did not open");
}

// These dialogs need no device and are opened with show(), not as modal ones, so no ModalAnswers
// is involved. The parent is declared first and therefore destroyed last, after the dialogs have
// detached themselves from it.
void instructionDialogs()
{
    QWidget parent;
    OriginaKiteResetlUpdateDialog reset(&parent);
    reset.show();
    save(&reset, QStringLiteral("dialog-reset-directions"));
    // Changes the picture within the dialog that is already open, so one object serves for both
    // files.
    reset.showSdi2kTxPicture();
    save(&reset, QStringLiteral("dialog-reset-directions-2k"));
    reset.hide();
    reconnectUSBcableDialog reconnect(&parent);
    reconnect.show();
    save(&reconnect, QStringLiteral("dialog-reconnect-cable"));
}

}  // namespace

int main(int argc, char **argv)
{
    // Takes argc by reference and removes the options Qt knows, such as -platform offscreen, so
    // the check below counts only what is left.
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: kite_ui_screenshot DIR\n";
        return 2;
    }
    outDir = QDir(QString::fromLocal8Bit(argv[1]));
    // Creates the directory with any missing parents and also succeeds when it is already there.
    if (!outDir.mkpath(QStringLiteral("."))) {
        QTextStream(stderr) << "cannot create " << argv[1] << '\n';
        return 2;
    }
    QApplication::setFont(QFont(QStringLiteral("Liberation Sans")));

    // Each scene with a device starts with kemu::reset() and builds its own window, so none relies
    // on what an earlier one left plugged in.
    receiverScene();
    apiTransmitterScene();
    nimbus2Scene();
    firstGenerationScene();
    instructionDialogs();
    upgradeScene();
    severalUnitsScene();
    serviceRecordScene();
    kemu::reset();

    for (const QString &f : failures)
        QTextStream(stderr) << f << '\n';
    // 0 when nothing was noted, 1 when a scene noted a failure; 2 is kept for a bad call or an
    // output directory that cannot be made.
    return failures.isEmpty() ? 0 : 1;
}
