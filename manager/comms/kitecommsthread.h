// KiteCommsThread: the worker that owns the device objects and alone uses
// them.
//
// Held with its thread by a WorkerHost; threadTask() runs the polling loop
// in that thread.  The GUI thread posts requests (a parameter plus a bit in
// one of two request words, then killTaskWait()) and reads the cached
// device state through the accessors.  A pass of the loop finds or checks
// the device, then hands the open one to DeviceSettings (reads, setting
// requests) and UpgradeSequencer (the batch); their reports come back
// through Reports and leave as the signals.
#pragma once

#include "apicommands.h"
#include "devicelink.h"
#include "devicesettings.h"
#include "devicestate.h"
#include "diagnosticconsole.h"
#include "dfutool.h"
#include "instanceguard.h"
#include "logsink.h"
#include "radiolink.h"
#include "requests.h"
#include "upgradesequencer.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

class QEventLoop;
class LutPresetStore;

class KiteCommsThread : public QObject {
    Q_OBJECT

public:
    enum UsbCommsMode {
        NoDevice = kite::NoDevice,
        ApiDevice = kite::ApiDevice,
        Radio1Device = kite::Radio1Device,
        DfuBootloader = kite::DfuBootloader,
        VideoDevice = kite::VideoDevice,
    };
    Q_ENUM(UsbCommsMode)

    // fileId: upgrade steps, also the bits of the upgrade request word.
    static constexpr int FileControllerApi = kite::FileControllerApi;
    static constexpr int FileVideoProcessor = kite::FileVideoProcessor;
    static constexpr int FileUsbDriver = kite::FileUsbDriver;
    static constexpr int FileRadio1 = kite::FileRadio1;
    static constexpr int FileRadio2 = kite::FileRadio2;
    static constexpr int FileStorage = kite::FileStorage;
    static constexpr int FileControllerDfu = kite::FileControllerDfu;
    static constexpr int FileDeviceNotBack = kite::FileDeviceNotBack;
    static constexpr int FileRadioRestarting = kite::FileRadioRestarting;
    static constexpr int FileRadioBack = kite::FileRadioBack;

    // deviceInfoId: bits of deviceInfoChanged and of setFinished / the
    // setting request word.
    static constexpr int InfoModel = kite::InfoModel;
    static constexpr int InfoControllerVersion = kite::InfoControllerVersion;
    static constexpr int InfoVideoProcessorVersion = kite::InfoVideoProcessorVersion;
    static constexpr int InfoUsbDriverVersion = kite::InfoUsbDriverVersion;
    static constexpr int InfoRadio1Version = kite::InfoRadio1Version;
    static constexpr int InfoRadio2Version = kite::InfoRadio2Version;
    static constexpr int InfoSide = kite::InfoSide;
    static constexpr int InfoRegion = kite::InfoRegion;
    static constexpr int InfoTxName = kite::InfoTxName;
    static constexpr int InfoFreqChannels = kite::InfoFreqChannels;
    static constexpr int InfoIrKey = kite::InfoIrKey;
    static constexpr int InfoConsoleCommand = kite::InfoConsoleCommand;
    static constexpr int InfoFanMode = kite::InfoFanMode;
    static constexpr int InfoAudioPhase = kite::InfoAudioPhase;
    static constexpr int InfoFlashWrite = kite::InfoFlashWrite;
    static constexpr int InfoLutReread = kite::InfoLutReread;
    static constexpr int InfoHighQuality = kite::InfoHighQuality;

    static constexpr int ChannelTableSize = DeviceState::ChannelTableSize;
    static constexpr int TxNameSize = DeviceState::TxNameSize;

    explicit KiteCommsThread(QObject *parent = nullptr);
    ~KiteCommsThread() override;

    // Folder of the DFU tool; defaults to "utils" next to the program.
    void setUtilsDir(const QString &dir);
    QString utilsDir() const;

    void startThread();
    void stopThread();
    bool isRunning() const;
    bool isConnected() const;
    int usbCommsMode() const;

    quint32 upgradeRequests() const;
    // True while the loop runs upgrade steps (also after a cancel has
    // cleared the word, until the running step has ended).
    bool upgradeRunning() const { return m_sequencer.running(); }
    void clearUpgradeRequests();
    // Cancels the steps not begun and lets the running one finish its
    // write (clearing the word would stop an image write midway).
    void stopAfterRunningStep();
    quint32 settingRequests() const;

    // Images stay owned by the caller while the worker uses them.
    void requestControllerUpgrade(const QByteArray *image);
    void requestVideoProcessorUpgrade(const QByteArray *image);
    void requestUsbDriverUpgrade(const QByteArray *image);
    void requestRadio1Upgrade(const QByteArray *image, const QByteArray *loader);
    void requestRadio2Upgrade(const QByteArray *image);
    void requestStorageUpgrade(const QByteArray *image);
    void requestControllerDfuUpgrade(const QByteArray *image);
    // Several steps posted as one batch: the loop sees all of their bits at
    // once, never a first part of them (it would run and restart the device
    // before the rest arrived).
    struct UpgradeBatch : UpgradeImages {
        bool controllerThroughDfu = false;
    };
    void requestUpgrades(const UpgradeBatch &batch);

    void requestRegion(quint8 code);
    void requestFreqChannels(const QByteArray &table);  // first generation, 28 bytes
    void requestFreqChannels(const QByteArray &table, int count, quint8 bandwidth);
    void requestTxName(const QByteArray &text);
    void requestFanMode(quint8 mode);
    void requestAudioPhase(quint8 mode);
    void requestHighQualityMode(quint8 mode);
    void requestIrKey(quint8 code);
    void requestConsoleCommand(const QString &text);
    void requestFlashWrite(LutPresetStore *store);

    void setModelInfoOverride(const ModelInfo &record, bool enable);
    bool modelInfoOverridden() const;
    ModelInfo modelInfo() const;

    QByteArray controllerVersion() const;      // 2 bytes
    QByteArray videoProcessorVersion() const;  // 3 bytes
    QByteArray usbDriverVersion() const;       // 3 bytes
    QByteArray radioVersions() const;          // 3 bytes radio 1, then 4 bytes radio 2

    bool regionRetrieved() const;
    quint8 region() const;
    quint8 bandwidth() const;
    bool channelsRetrieved() const;
    ChannelTable channelTable() const;
    bool txNameRetrieved() const;
    QByteArray txName() const;  // 10 bytes
    quint8 fanMode() const;
    quint8 audioPhaseMode() const;
    quint8 highQualityMode() const;
    int side() const;
    // The whole cached state at one moment.
    DeviceState::Snapshot deviceSnapshot() const;

    void setLutStore(LutPresetStore *store);
    LutPresetStore *lutStore() const;
    // LUT size last read from the device (17 until then).
    quint8 lutSize() const;
    // Worker thread: the presets are read back once the new video
    // processor has come up.
    void markLutRereadPending();

    // Timer-driven progress of long device-side steps.  The worker sets all
    // three before upgradeProgressByTimer(true, ...); the window's timer
    // advances the counter.
    int timerStepCounter() const;
    void setTimerStepCounter(int counter);
    int timerStepSize() const;
    int timerTotal() const;

    // The unit to drive when several may be plugged in (any thread).  The
    // next pass closes a unit that no longer fits it and opens the chosen
    // one.  A chosen unit is not held back by another copy's restart stamp.
    void setUnitChoice(const UnitChoice &choice);
    UnitChoice unitChoice() const { return m_link.unitChoice(); }
    // From here on the job is the connected unit's: after a restart only it
    // is taken back (a second-generation unit by its serial number, any
    // other by its port, and a first-generation board also by its board
    // serial, read on the worker's next pass), within what was chosen.
    // Returns that choice.
    UnitChoice bindUnit();
    // The units of the product line on the bus, for a chooser: listed by
    // the worker after a pass in which the bus may have changed, each unit
    // identified once per plug, and only while there are several (one
    // alone is never opened for it).  Off until asked for.
    void setWatchUnits(bool on);
    std::vector<UnitEntry> units() const;
    // The port of the unit driven, kept while it restarts; empty when none.
    QString unitPort() const { return QString::fromStdString(m_link.unitPort()); }
    // Why a unit was passed over: another process drives it; empty otherwise.
    QString unitInUse() const { return QString::fromStdString(m_link.unitInUse()); }

    // Shared restart stamp (all running copies).
    void writeRestartStamp();
    bool restartStampIsRecent() const;
    quint32 restartStamp() const;

    // Controller flash through the external DFU tool: 0 success, 1 failure.
    int flashControllerWithDfuTool(const QString &imagePath);

signals:
    void threadStartRequested();
    void threadStopped();
    void killTaskWait();
    void connectionChange(bool isConnected, int usbCommsMode);
    void upgradeProgess(qlonglong bytesRead, qlonglong totalBytes, int fileId);
    void upgradeFinished(bool succeeded, int fileId);
    void deviceInfoChanged(int deviceInfoId);
    void setFinished(bool succeeded, int deviceInfoId);
    void sendDebugOutput(QString qsDebugOutput);
    void upgradeProgressByTimer(bool bStart, int fileId);
    // units() has changed.
    void unitsChanged();

public slots:
    void threadTask();

private:
    // The worker as the device objects, the sequencer and the passes see
    // it: log lines, the radio's restarts, progress and results become
    // the signals; closes and reconnects come with their reports.
    class Reports : public LogSink, public RadioEvents, public UpgradeHost, public PassHost {
    public:
        explicit Reports(KiteCommsThread &worker) : m_worker(worker) {}
        void log(const QString &text) override;
        void closedForRestart() override;
        void radioRestarting() override;
        void radioBack() override;
        void stepProgress(qint64 done, qint64 total, int fileId) override;
        void timerStarted(int fileId, int stepSize, int total) override;
        int timerStopped(int fileId) override;
        void stepFinished(bool succeeded, int fileId) override;
        void disconnected(int mode) override;
        bool connectApiQuietly() override;
        void closeApi(bool keepRequests, bool quiet) override;
        void closeKite(bool keepRequests, bool quiet) override;
        bool stillPresent() override;
        void infoChanged(int deviceInfoId) override;
        void settingFinished(bool succeeded, int deviceInfoId) override;

    private:
        KiteCommsThread &m_worker;
    };

    // The connection with its reports: the mode change, and unless kept
    // the pending requests failed; a close forgets what was read.
    bool connectApi(bool quiet);
    bool connectKite(bool quiet);
    bool reportConnect(bool (DeviceLink::*open)(bool), int mode, bool quiet);
    void closeApi(bool keepRequests, bool quiet);
    void closeKite(bool keepRequests, bool quiet);
    void reportClose(int mode, bool keepRequests, bool quiet);
    void failPendingRequests();

    // Loop passes.
    bool stopRequested() const;
    void timedWait();
    void detectionPass();
    void secondGenerationPass();
    void firstGenerationPass();
    bool openDevicePresent();
    void followUnitChoice();
    // The board serial asked for by bindUnit, added to the choice (worker thread).
    void bindBoardSerial();
    void listUnits(bool busChanged);
    void postUpgrades(const UpgradeImages &images, quint32 bits);
    void postImage(const QByteArray *UpgradeImages::*slot, const QByteArray *image, quint32 bit);
    template <typename Result>
    void runBatch(Result (UpgradeSequencer::*serve)());
    void postSetting(quint32 bit);

    // the device objects and the passes over them (worker thread)
    Reports m_reports{*this};
    DeviceLink m_link;
    ApiCommands m_commands{m_link};
    RadioLink m_radio{m_link, m_commands, m_reports};
    InstanceGuard m_guard;
    DfuTool m_dfuTool{m_reports};
    DiagnosticConsole m_console{m_commands, m_radio, m_reports};

    // control
    mutable QMutex m_mutex;
    bool m_running = false;
    bool m_stopRequested = false;
    QEventLoop *m_eventLoop = nullptr;

    // requests (set by the window's thread, served by this one)
    RequestWord m_upgradeWord;
    RequestWord m_settingWord;
    UpgradeImages m_images;
    // A batch posted while another runs, locked.
    bool m_batchRunning = false;
    quint32 m_queuedBits = 0;
    UpgradeImages m_queuedImages;
    SettingParameters m_parameters;

    // what was read of the device
    DeviceState m_state;
    bool m_videoPresent = false;

    UpgradeSequencer m_sequencer{{m_reports, m_link, m_commands, m_radio, m_dfuTool, m_guard, m_reports, m_state,
                                  m_upgradeWord, m_images}};
    DeviceSettings m_settings{{m_reports, m_link, m_commands, m_radio, m_console, m_reports, m_state, m_settingWord,
                               m_parameters}};

    // the units on the bus, for a chooser
    DeviceLink m_lister;  // lists only, with claims of its own
    std::atomic<bool> m_watchUnits{false};
    std::atomic<bool> m_busChanged{true};
    std::atomic<bool> m_bindBoardSerial{false};
    mutable QMutex m_unitsMutex;
    std::vector<UnitEntry> m_units;

    // timer-driven progress
    std::atomic<int> m_timerStepCounter{0};
    std::atomic<int> m_timerStepSize{0};
    std::atomic<int> m_timerTotal{0};
};
