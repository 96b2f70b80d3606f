// The window's Settings, Pairing and Screen Controls parts without a
// device behind them: the result texts, the refusals when the device does
// not answer, which buttons each model gets, the invalid-setting warnings
// and the support link.
#include <QComboBox>
#include <QSet>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include <memory>

#include "kemu.h"
#include "kite_device.h"
#include "kitecommsthread.h"
#include "modalanswers.h"
#include "modelcatalogue.h"
#include "selectkitemodeldialog.h"
#include "settingstab.h"
#include "updatesdialog.h"
#include "windowprobe.h"

#ifndef KITE_PAIRING_SUPPORT_URL
#error "the build's support address is needed to check the fallback"
#endif

// Drives the window through its slots and public methods and compares the message boxes, status
// log, buttons and labels that result. Each function ending in _data supplies the rows that the
// function of the same name fetches and runs one by one. The window and the recorder of its modal
// dialogs are shared, so log text is counted from where a row starts and init() empties the
// recorder. Models are set by an override in the worker, except in the one case that plugs an
// emulated device. Settings must be redirected in initTestCase() before the first window is built.
Q_DECLARE_METATYPE(QMessageBox::Icon)

namespace {

const int Wait = 20000;

}  // namespace

class TestWindowSettings : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_config;
    std::unique_ptr<updatesdialog> w;
    std::unique_ptr<ModalAnswers> answers;

    template <typename T>
    T *child(const char *name) const
    {
        return namedChild<T>(w.get(), name);
    }
    QString log() const { return statusLog(w.get()); }
    KiteCommsThread *worker() const { return w->commsThread(); }
    // The busy dialog of the device requests.
    QProgressDialog *busy() const { return namedChild<QProgressDialog>(w.get(), "requestBusyDialog"); }
    // Most cases share one window; these need one of their own.
    void freshWindow()
    {
        answers.reset();
        w.reset();
        w = std::make_unique<updatesdialog>(nullptr);
        answers = std::make_unique<ModalAnswers>();
    }
    void setModel(int modelId)
    {
        worker()->setModelInfoOverride(ModelInfo{modelId, quint32(modelId) * 100000u, 0}, true);
        w->deviceInfoChanged(KiteCommsThread::InfoModel);
    }

private slots:
    // Has to run before a QSettings object or a window exists: the default constructor of
    // QSettings finds its storage through these names and this path.
    void initTestCase()
    {
        QVERIFY(m_config.isValid());
        QCoreApplication::setOrganizationName("Norvane");
        QCoreApplication::setApplicationName("KiteManager");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_config.path());
    }

    void init()
    {
        kemu::reset();
        // True for the first row only; later rows reuse the window, whichever case built it last.
        if (!w)
            freshWindow();
        answers->clear();
    }

    void cleanup()
    {
        // Takes away a support address stored by pairingSupportLink(), so the next window built
        // starts from the default.
        QSettings().clear();
        QVERIFY(!busy()->isVisible());
    }

    void cleanupTestCase()
    {
        answers.reset();
        w.reset();
        kemu::reset();
    }

    // setFinished: the busy dialog goes, then the row of the request's bit.
    void resultTexts_data()
    {
        // The request's bits as one int, passed on to setFinished() unchanged; several may be set
        // at once.
        QTest::addColumn<int>("id");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("title");  // empty: no box
        QTest::addColumn<QString>("text");
        QTest::addColumn<QMessageBox::Icon>("icon");
        QTest::addColumn<QString>("logLine");  // empty: none
        const QString restart = "Setting changed successfully. Your device will restart now.";
        const QString failed = "Error - Failed to apply setting!";
        const auto info = QMessageBox::Information;
        const auto warn = QMessageBox::Warning;
        QTest::newRow("region ok") << 0x200 << true << "Lumetra Device Region Setting" << restart << info
                                   << "Lumetra Device Region Setting - Action request succeeded.\n";
        QTest::newRow("region failed") << 0x200 << false << "Lumetra Device Region Setting" << failed << warn
                                       << "Lumetra Device Region Setting - Failed to apply Setting.\n";
        QTest::newRow("frequencies ok") << 0x1000 << true << "Lumetra Device Frequency Channels Setting" << restart
                                        << info << "Lumetra Device Frequency Channels Setting - Action request succeeded.\n";
        QTest::newRow("frequencies failed") << 0x1000 << false << "Lumetra Device Frequency Channels Setting" << failed
                                            << warn << "Lumetra Device Frequency Channels Setting - Failed to apply Setting.\n";
        QTest::newRow("TX name ok") << 0x400 << true << "Kite TX OSD Name Setting" << restart << info
                                    << "Kite TX OSD Name Setting - Action request succeeded.\n";
        QTest::newRow("TX name failed: no log line") << 0x400 << false << "Kite TX OSD Name Setting" << failed << warn
                                                     << QString();
        // The top bit is negative as an int, -2147483648. It has to be matched as a bit; a test
        // for id > 0 would miss it.
        QTest::newRow("high quality ok") << int(0x80000000u) << true << "Kite High Quality Setting" << restart << info
                                         << "Kite High Quality Setting - Action request succeeded.\n";
        QTest::newRow("high quality failed") << int(0x80000000u) << false << "Kite High Quality Setting" << failed
                                             << warn << "Kite High Quality Setting - Failed to apply Setting.\n";
        QTest::newRow("fan ok") << 0x8000 << true << "Lumetra Fan Mode Setting" << "Setting changed successfully."
                                << info << "Lumetra Fan Mode Setting - Action request succeeded.\n";
        QTest::newRow("fan failed") << 0x8000 << false << "Lumetra Fan Mode Setting" << failed << warn
                                    << "Lumetra Fan Mode Setting - Failed to apply Setting.\n";
        // The success line in the log has two spaces before Setting and the failure line has one.
        // The log is compared exactly, so both must match to the space.
        QTest::newRow("audio ok")
            << 0x80000 << true << "Lumetra Audio Phase Detection Setting"
            << "Setting changed successfully. You will need to power cycle Lumetra before the settings will take effect."
            << info << "Lumetra Audio Phase Detection  Setting - Action request succeeded.\n";
        QTest::newRow("audio failed") << 0x80000 << false << "Lumetra Audio Phase Detection Setting" << failed << warn
                                      << "Lumetra Audio Phase Detection Setting - Failed to apply Setting.\n";
        QTest::newRow("key ok: no box") << 0x2000 << true << QString() << QString() << info
                                        << "Screen Controls - Action request succeeded.\n";
        QTest::newRow("key failed") << 0x2000 << false << "Lumetra Device Control"
                                    << "Error - Could not confirm screen control request!" << warn
                                    << "Screen Controls - Action request could not be confirmed.\n";
        QTest::newRow("message ok: nothing") << 0x4000 << true << QString() << QString() << info << QString();
        QTest::newRow("message failed") << 0x4000 << false << "Lumetra Device Send Message"
                                        << "Error - Could not confirm if message was received!" << warn << QString();
        const QString several =
            "Settings changed successfully. You will need to power cycle the Lumetra device before the settings will "
            "take effect.";
        // 0x1200 is 0x1000 | 0x200. Each bit has a title of its own, but together they give the
        // general title and the plural text.
        QTest::newRow("region and frequencies failed together")
            << 0x1200 << false << "Lumetra Device Settings" << "Error - Failed to apply settings!" << warn
            << "Lumetra Device Settings - Failed to apply Settings.\n";
        QTest::newRow("a bit without a row") << 0x20 << true << "Lumetra Device Settings" << several << info
                                             << "Lumetra Device Settings - Action request succeeded.\n";
        // Three bits in one call, 0x80002400 in all, must end in one box and one log line, not one
        // for each bit.
        QTest::newRow("everything pending dropped")
            << int(0x80000000u | 0x2000 | 0x400) << false << "Lumetra Device Settings"
            << "Error - Failed to apply settings!" << warn << "Lumetra Device Settings - Failed to apply Settings.\n";
    }

    void resultTexts()
    {
        QFETCH(int, id);
        QFETCH(bool, succeeded);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QMessageBox::Icon, icon);
        QFETCH(QString, logLine);
        w->show();
        // Shown by hand because no request opened it; otherwise the check that setFinished() hides
        // it would prove nothing.
        busy()->show();
        const QString before = log();
        w->setFinished(succeeded, id);
        QVERIFY(!busy()->isVisible());
        if (title.isEmpty()) {
            QCOMPARE(answers->boxes.size(), size_t(0));
        } else {
            QCOMPARE(answers->boxes.size(), size_t(1));
            QCOMPARE(answers->boxes.at(0).title, title);
            QCOMPARE(answers->boxes.at(0).text, text);
            QCOMPARE(answers->boxes.at(0).icon, icon);
        }
        // Compares the whole log, which still holds the lines of earlier rows, so an extra line
        // fails and an empty logLine demands that nothing was written.
        QCOMPARE(log(), before + logLine);
    }

    // A device request's busy dialog has no cancel: Escape leaves it up
    // until the worker answers.
    void requestBusyStaysOnEscape()
    {
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->settingsTab()->showRequestBusy("Lumetra Device Settings", "Applying changes...");
        QVERIFY(busy()->isVisible());
        QTest::keyClick(busy(), Qt::Key_Escape);
        QTest::qWait(20);
        QVERIFY(busy()->isVisible());
        w->setFinished(true, KiteCommsThread::InfoFanMode);
        QVERIFY(!busy()->isVisible());
    }

    // With no device answering, each setting button says so and sends
    // nothing.
    void notReachable_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("region") << "on_selectRegionButton_clicked" << "Lumetra Device Settings"
                                << "Error - Cannot communicate with the device!";
        QTest::newRow("frequencies") << "on_selectFreqChannelsButton_clicked" << "Lumetra Device Settings"
                                     << "Error - Cannot communicate with the device!";
        QTest::newRow("fan") << "on_selectFanModeButton_clicked" << "Lumetra Device Settings"
                             << "Error - Cannot communicate with device.";
        QTest::newRow("audio") << "on_setAudioPhaseButton_clicked" << "Lumetra Device Settings"
                               << "Error - Cannot communicate with device.";
        QTest::newRow("TX name") << "on_setTxNameButton_clicked" << "Lumetra Settings"
                                 << "Error - Cannot communicate with Kite!";
        QTest::newRow("high quality") << "on_setHighQualityModeButton_clicked" << "Kite Settings"
                                      << "Error - Cannot communicate with Kite!";
    }

    // Runs one setting slot while the worker has no device and checks that the refusal comes
    // first: before a dialog, before a request and before a log line.
    void notReachable()
    {
        QFETCH(QString, slot);
        QFETCH(QString, title);
        QFETCH(QString, text);
        w->show();
        const QString before = log();
        // Returns false when no slot has this name. Within one thread the call is direct, so the
        // box is already recorded when it returns.
        QVERIFY(QMetaObject::invokeMethod(w.get(), slot.toLatin1().constData()));
        QCOMPARE(answers->boxes.size(), size_t(1));
        QCOMPARE(answers->boxes.at(0).title, title);
        QCOMPARE(answers->boxes.at(0).text, text);
        QCOMPARE(answers->boxes.at(0).icon, QMessageBox::Warning);
        QVERIFY(answers->opened.empty());
        QVERIFY(!busy()->isVisible());
        QCOMPARE(worker()->settingRequests(), 0u);
        QCOMPARE(log(), before);
    }

    // Every key logs its press, before the check that nothing answers.
    void keysWithoutDevice_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("logName");
        // Button object name and the name written to the log, which can differ: irCmdOpenBtn is
        // logged as Source and irCmdEscBtn as Exit.
        const QList<QPair<QString, QString>> keys{
            {"irCmdSetupBtn", "Menu"},     {"irCmdStatusBtn", "Status"},   {"irCmdUpBtn", "Up"},
            {"irCmdLeftBtn", "Left"},      {"irCmdSelectBtn", "OK"},       {"irCmdRightBtn", "Right"},
            {"irCmdDownBtn", "Down"},      {"irCmdOpenBtn", "Source"},     {"irCmdEscBtn", "Exit"},
            {"irCmdAddBtn", "Add"},        {"irCmdDeleteBtn", "Delete"},   {"irCmdInput1Btn", "Input 1"},
            {"irCmdInput2Btn", "Input 2"}, {"irCmdInput3Btn", "Input 3"},  {"irCmdInput4Btn", "Input 4"},
            {"irCmdInput5Btn", "Input 5"}, {"irCmdInput6Btn", "Input 6"},  {"irCmdInput7Btn", "Input 7"},
            {"irCmdInput8Btn", "Input 8"}};
        for (const auto &k : keys)
            QTest::newRow(qPrintable(k.second)) << k.first << k.second;
    }

    void keysWithoutDevice()
    {
        QFETCH(QString, button);
        QFETCH(QString, logName);
        w->showScreenControlsTab(true);
        auto *tabs = child<QTabWidget>("kiteOptionsTabs");
        // A mouse click needs a button that is on screen: its tab must be current and the window
        // exposed before the click is sent.
        tabs->setCurrentWidget(child<QWidget>("screenControlsTab"));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const QString before = log();
        QTest::mouseClick(w->findChild<QPushButton *>(button), Qt::LeftButton);
        // The order matters: the press is logged first and the refusal second, and nothing else
        // may be added.
        QCOMPARE(log(), before + "Screen Controls - \"" + logName + "\" button clicked.\n"
                            "Screen Controls - Action request failed: no comms with device.\n");
        QCOMPARE(answers->boxes.size(), size_t(1));
        QCOMPARE(answers->boxes.at(0).title, QString("Lumetra Device Controls"));
        QCOMPARE(answers->boxes.at(0).text, QString("Error - Cannot communicate with device."));
        QCOMPARE(worker()->settingRequests(), 0u);
    }

    // Which setting buttons each model of the catalogue gets once its
    // identity is known, on a window that has seen no model before, and
    // after a model with every button.
    void buttonsPerModel_data()
    {
        QTest::addColumn<int>("modelId");
        QTest::addColumn<bool>("frequencies");
        QTest::addColumn<bool>("txName");
        QTest::addColumn<bool>("highQuality");
        const struct {
            int id;
            bool frequencies, txName, highQuality;
        } rows[] = {
            {611, false, false, false}, {612, false, false, false}, {613, false, false, false},
            {614, false, false, false}, {621, true, true, true},    {623, true, true, true},
            {624, true, false, false},  {631, true, true, true},    {633, true, true, true},
            {634, true, false, false},  {914, false, false, false}, {915, false, false, false},
            {1231, false, true, false}, {1232, false, false, false}, {1234, false, false, false},
            {1263, false, true, false}, {1264, false, false, false}, {1268, false, true, false},
            {1269, false, false, false}, {1289, true, true, true},  {1290, true, true, true},
            {1291, true, false, false},
        };
        QSet<int> listed;
        for (const auto &r : rows) {
            listed << r.id;
            QTest::newRow(qPrintable(QString::number(r.id) + " " + modelDisplayName(r.id)))
                << r.id << r.frequencies << r.txName << r.highQuality;
        }
        QTest::newRow("unknown model -1") << -1 << false << false << false;
        // A model added to the catalogue needs its row here.
        const QVector<int> known = knownModelIds();
        QCOMPARE(listed, QSet<int>(known.begin(), known.end()));
    }

    void buttonsPerModel()
    {
        QFETCH(int, modelId);
        QFETCH(bool, frequencies);
        QFETCH(bool, txName);
        QFETCH(bool, highQuality);
        freshWindow();
        setModel(modelId);
        QCOMPARE(!child<QPushButton>("selectFreqChannelsButton")->isHidden(), frequencies);
        QCOMPARE(!child<QPushButton>("setTxNameButton")->isHidden(), txName);
        auto *hq = child<QPushButton>("setHighQualityModeButton");
        QCOMPARE(!hq->isHidden(), highQuality);
        QCOMPARE(hq->isEnabled(), highQuality || modelId <= 0);
        QVERIFY(child<QPushButton>("setAudioPhaseButton")->isHidden());
        QVERIFY(!child<QPushButton>("selectRegionButton")->isHidden());
        QVERIFY(!child<QPushButton>("selectFanModeButton")->isHidden());

        // After a transmitter with every button: the high quality button
        // stays, the others follow the model.
        setModel(1289);
        setModel(modelId);
        QCOMPARE(!child<QPushButton>("selectFreqChannelsButton")->isHidden(), frequencies);
        QCOMPARE(!child<QPushButton>("setTxNameButton")->isHidden(), txName);
        QVERIFY(!hq->isHidden());
        QCOMPARE(hq->isEnabled(), highQuality || modelId <= 0);
        QCOMPARE(hq->toolTip().isEmpty(), hq->isEnabled());
        QVERIFY(child<QPushButton>("setAudioPhaseButton")->isHidden());
    }

    // The switch adds the frequency button to models that lack it, takes effect at once and
    // survives a change of model. A model that has the button anyway keeps it when the switch is
    // off.
    void consoleSwitchOffersFrequencies()
    {
        setModel(1232);
        auto *button = child<QPushButton>("selectFreqChannelsButton");
        QVERIFY(button->isHidden());
        w->setSelectFrequenciesSwitch(true);
        QVERIFY(!button->isHidden());
        setModel(1231);
        QVERIFY(!button->isHidden());
        // Also leaves the shared window as it was before this case.
        w->setSelectFrequenciesSwitch(false);
        QVERIFY(button->isHidden());
        setModel(634);
        QVERIFY(!button->isHidden());
    }

    // A first-generation link cannot serve fan, audio, name or high quality
    // requests: their buttons are not offered there.
    void buttonsOnAFirstGenerationLink()
    {
        // Drops the override that setModel() left in the worker; here the model must come from the
        // operator's answer.
        freshWindow();
        answers->on("SelectKiteModelDialog", [](QDialog *d) {
            auto *dialog = static_cast<SelectKiteModelDialog *>(d);
            dialog->setModelIndex(4);  // Cirrus-X HDMI TX
            dialog->accept();
        });
        auto device = kemu::makeKiteDevice(1);
        kemu::plug(device);
        QTRY_COMPARE_WITH_TIMEOUT(worker()->modelInfo().modelId, 621, Wait);
        // The worker knows the model before the window has handled the report, so the button is
        // waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(!child<QPushButton>("setTxNameButton")->isHidden(), Wait);
        // These are offered for model 621 but disabled, with a tooltip set. The audio button is
        // not in the list because 621 does not get one.
        for (const char *name : {"selectFanModeButton", "setTxNameButton", "setHighQualityModeButton"}) {
            QVERIFY2(!child<QPushButton>(name)->isEnabled(), name);
            QVERIFY(!child<QPushButton>(name)->toolTip().isEmpty());
        }
        QVERIFY(child<QPushButton>("selectRegionButton")->isEnabled());
        QVERIFY(child<QPushButton>("selectFreqChannelsButton")->isEnabled());

        kemu::unplug(device);
        QTRY_COMPARE_WITH_TIMEOUT(worker()->usbCommsMode(), int(KiteCommsThread::NoDevice), Wait);
        // Once the link is gone its limits go too: the button is enabled again and loses its
        // tooltip.
        QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("selectFanModeButton")->isEnabled(), Wait);
        QVERIFY(child<QPushButton>("selectFanModeButton")->toolTip().isEmpty());
        freshWindow();
    }

    // Region is checked only for first-generation codes; any report without
    // the warned-about bits clears the line.
    void invalidSettingWarnings_data()
    {
        QTest::addColumn<int>("modelId");
        // Masks given to deviceInfoChanged() one after another; only the text left after the last
        // one counts.
        QTest::addColumn<QList<int>>("reports");
        QTest::addColumn<QString>("warning");
        const QString region = "WARNING: The Region Setting is invalid! Please go to the Settings Tab to select and "
                               "set the Region. ";
        // With no device the cached region is 0, which no region item gives.
        QTest::newRow("first generation, region 0") << 621 << QList<int>{0x200} << region;
        // The mask is 0x1220 in all. The region bit has to be tested by itself, as other reports
        // may come in the same call.
        QTest::newRow("region with other bits") << 1289 << QList<int>{0x200 | 0x20 | 0x1000} << region;
        QTest::newRow("second generation codes are not checked") << 1232 << QList<int>{0x200} << QString();
        // 0x200 raises the region warning, then 0x20 comes without that bit and the line ends
        // empty.
        QTest::newRow("versions only clear an earlier warning") << 621 << QList<int>{0x200, 0x20} << QString();
        QTest::newRow("fan and audio in range") << 621 << QList<int>{0x8000 | 0x80000} << QString();
    }

    void invalidSettingWarnings()
    {
        QFETCH(int, modelId);
        QFETCH(QList<int>, reports);
        QFETCH(QString, warning);
        setModel(modelId);
        for (int id : reports)
            w->deviceInfoChanged(id);
        QCOMPARE(child<QLabel>("warningStatusLabel")->text(), warning);
    }

    // The support link comes from the settings when it is a web address.
    void pairingSupportLink_data()
    {
        // An invalid QVariant stands for a key that is absent, which is not the same as an empty
        // value.
        QTest::addColumn<QVariant>("configured");
        QTest::addColumn<QString>("href");
        const QString built = QStringLiteral(KITE_PAIRING_SUPPORT_URL);
        QTest::newRow("nothing configured") << QVariant() << built;
        QTest::newRow("https address") << QVariant("https://help.example.org/pairing") << "https://help.example.org/pairing";
        // The label holds HTML, so the ampersand has to be written as an entity in the href,
        // though the address it leads to is the one configured.
        QTest::newRow("query characters are escaped")
            << QVariant("https://help.example.org/a?id=7&lang=en") << "https://help.example.org/a?id=7&amp;lang=en";
        QTest::newRow("a local file is refused") << QVariant("file:///etc/passwd") << built;
        QTest::newRow("a script is refused") << QVariant("javascript:alert(1)") << built;
        // The quote and the bracket after it would end the href early and put the rest into the
        // label, so the whole address gives way to the built-in one.
        QTest::newRow("markup in the address is refused") << QVariant("https://help.example.org/\"><b>x</b>") << built;
        QTest::newRow("not an address") << QVariant("support center") << built;
    }

    void pairingSupportLink()
    {
        QFETCH(QVariant, configured);
        QFETCH(QString, href);
        QSettings().remove("Settings/PairingSupportUrl");
        if (configured.isValid())
            QSettings().setValue("Settings/PairingSupportUrl", configured);
        // Built after the value is stored, so that the labels are made with it.
        freshWindow();
        // Counted so that the loop cannot pass by finding no label at all.
        int links = 0;
        for (QLabel *label : child<QStackedWidget>("pairingStackedWidget")->findChildren<QLabel *>()) {
            if (!label->text().contains("Lumetra support center"))
                continue;
            ++links;
            // Compares the complete anchor, closing quote included, so an address that is only
            // partly taken over fails.
            QVERIFY2(label->text().contains("<a href=\"" + href + "\">Lumetra support center</a>"),
                     qPrintable(label->text()));
            QVERIFY(label->openExternalLinks());
        }
        // Every instruction page carries the line.
        QCOMPARE(links, 5);
    }
};

QTEST_MAIN(TestWindowSettings)
#include "tst_windowsettings.moc"
