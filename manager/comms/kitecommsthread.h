// KiteCommsThread: the worker that owns the device objects and alone uses
// them.
//
// Created in the GUI thread without a parent and moved to its own QThread;
// threadTask() then runs the polling loop in that thread.  The GUI thread
// posts requests (a parameter plus a bit in one of two request words, then
// killTaskWait()) and reads the cached device state through the accessors.
#pragma once

#include "apicommands.h"
#include "devicelink.h"
#include "diagnosticconsole.h"
#include "dfutool.h"
#include "instanceguard.h"
#include "logsink.h"
#include "radiolink.h"
#include "upgradesequencer.h"

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class QEventLoop;
class LutPresetStore;

// A channel table as cached or requested (52 bytes and a signed count).
struct ChannelTable {
    QByteArray table;  // always 52 bytes
    int count = 0;
};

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
    static constexpr int FileControllerApi = 0x1;
    static constexpr int FileVideoProcessor = 0x2;
    static constexpr int FileUsbDriver = 0x4;
    static constexpr int FileRadio1 = 0x8;
    static constexpr int FileRadio2 = 0x10;
    static constexpr int FileStorage = 0x20;
    static constexpr int FileControllerDfu = 0x40;
    static constexpr int FileDeviceNotBack = 0x80;
    static constexpr int FileRadioRestarting = 0x200;
    static constexpr int FileRadioBack = 0x400;

    // deviceInfoId: bits of deviceInfoChanged and of setFinished / the
    // setting request word.
    static constexpr int InfoModel = 0x2;
    static constexpr int InfoControllerVersion = 0x4;
    static constexpr int InfoVideoProcessorVersion = 0x8;
    static constexpr int InfoUsbDriverVersion = 0x10;
    static constexpr int InfoRadio1Version = 0x20;
    static constexpr int InfoRadio2Version = 0x40;
    static constexpr int InfoSide = 0x100;
    static constexpr int InfoRegion = 0x200;
    static constexpr int InfoTxName = 0x400;
    static constexpr int InfoFreqChannels = 0x1000;
    static constexpr int InfoIrKey = 0x2000;
    static constexpr int InfoConsoleCommand = 0x4000;
    static constexpr int InfoFanMode = 0x8000;
    static constexpr int InfoAudioPhase = 0x80000;
    static constexpr int InfoFlashWrite = 0x400000;
    static constexpr int InfoLutReread = 0x1000000;
    static constexpr int InfoHighQuality = int(0x80000000u);

    static constexpr int ChannelTableSize = 52;
    static constexpr int TxNameSize = 10;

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
    bool upgradeRunning() const { return m_upgradeRunning; }
    void clearUpgradeRequests();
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
    struct UpgradeBatch {
        const QByteArray *controller = nullptr;
        bool controllerThroughDfu = false;
        const QByteArray *videoProcessor = nullptr;
        const QByteArray *usbDriver = nullptr;
        const QByteArray *radio1 = nullptr;
        const QByteArray *radio1Loader = nullptr;  // may stay null with radio1
        const QByteArray *radio2 = nullptr;
        const QByteArray *storage = nullptr;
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

public slots:
    void threadTask();

private:
    class DebugLog : public LogSink {
    public:
        explicit DebugLog(KiteCommsThread &worker) : m_worker(worker) {}
        void log(const QString &text) override;

    private:
        KiteCommsThread &m_worker;
    };
    // The radio's re-enumeration and long restarts as the worker sees them.
    class RadioReports : public RadioEvents {
    public:
        explicit RadioReports(KiteCommsThread &worker) : m_worker(worker) {}
        void closedForRestart() override;
        void radioRestarting() override;
        void radioBack() override;

    private:
        KiteCommsThread &m_worker;
    };
    // The sequencer reports through the signals and keeps the request word
    // and the cached state up to date.
    friend class UpgradeSequencer;

    // The connection with its reports: the mode change, and unless kept
    // the pending requests failed; a close forgets what was read.
    bool connectApi(bool quiet);
    bool connectKite(bool quiet);
    bool reportConnect(bool (DeviceLink::*open)(bool), int mode, bool quiet);
    void closeApi(bool keepRequests, bool quiet);
    void closeKite(bool keepRequests, bool quiet);
    void reportClose(int mode, bool keepRequests, bool quiet);

    // Loop passes.
    bool stopRequested() const;
    void timedWait();
    void detectionPass();
    void secondGenerationPass();
    void firstGenerationPass();
    bool apiPresent();
    void readDeviceInformation();
    void serveSettingRequests();
    bool settingPending(quint32 bit) const { return (m_settingWord.load() & bit) != 0; }
    void settingSucceeded(quint32 bit);
    void settingFailed(quint32 bit);
    void failPendingRequests();
    void clearRetrievedFlags();
    bool readRadioSettings(int *mask, bool apiModel, int modelId);
    void readFirstGenerationInformation();
    void serveFirstGenerationSettings();
    void storeLutSize(uint8_t size);
    bool rereadLutPresets();
    bool isApiModelId(int modelId) const;
    void debugOutput(const QString &text);

    // Radio restart with the reconnection it needs; the console.
    void radioRestartAndReconnect();
    int runConsoleCommand(const QString &text);
    void applySettingsStep();
    void serveKeyAndConsoleRequests();

    // the device objects (worker thread)
    DebugLog m_log{*this};
    RadioReports m_radioReports{*this};
    DeviceLink m_link;
    ApiCommands m_commands{m_link};
    RadioLink m_radio{m_link, m_commands, m_log};
    InstanceGuard m_guard;
    DfuTool m_dfuTool{m_log};
    UpgradeSequencer m_sequencer{*this, m_link, m_commands, m_radio, m_dfuTool, m_guard};
    DiagnosticConsole m_console{m_commands, m_radio, m_log};

    // control
    mutable QMutex m_mutex;
    bool m_running = false;
    bool m_stopRequested = false;
    QEventLoop *m_eventLoop = nullptr;

    // requests
    std::atomic<quint32> m_upgradeWord{0};
    std::atomic<bool> m_upgradeRunning{false};
    std::atomic<quint32> m_settingWord{0};
    const QByteArray *m_controllerImage = nullptr;
    const QByteArray *m_videoProcessorImage = nullptr;
    const QByteArray *m_usbDriverImage = nullptr;
    const QByteArray *m_radio1Image = nullptr;
    const QByteArray *m_radio1Loader = nullptr;
    const QByteArray *m_radio2Image = nullptr;
    const QByteArray *m_storageImage = nullptr;
    uint8_t m_requestedRegion = 0;
    QByteArray m_requestedChannels;  // locked
    int m_requestedChannelCount = 0;  // locked
    uint8_t m_requestedBandwidth = 0;  // locked
    uint8_t m_requestedFanMode = 0;
    uint8_t m_requestedAudioPhase = 0;
    uint8_t m_requestedHighQuality = 0;
    uint8_t m_requestedIrKey = 0;
    QByteArray m_requestedTxName;  // locked
    QString m_requestedConsoleCommand;  // locked
    std::atomic<LutPresetStore *> m_lutStore{nullptr};

    // connection (worker thread)
    uint8_t m_radioVersionFailures = 0;
    bool m_videoPresent = false;

    // identity
    std::atomic<bool> m_modelOverridden{false};
    bool m_modelReadAttempted = false;

    // versions, locked
    QByteArray m_controllerVersion;
    QByteArray m_videoProcessorVersion;
    QByteArray m_usbDriverVersion;
    QByteArray m_radio1Version;
    QByteArray m_radio2Version;

    // radio settings
    std::atomic<quint8> m_region{0};
    std::atomic<quint8> m_bandwidth{0};
    ChannelTable m_channels;  // locked
    std::atomic<quint8> m_fanMode{0};
    std::atomic<quint8> m_audioPhase{0};
    std::atomic<quint8> m_highQuality{0};
    QByteArray m_txName;  // locked
    std::atomic<int> m_side{0};

    // retrieved flags (set by the worker, read by the window for three)
    bool m_modelRetrieved = false;
    bool m_fanRetrieved = false;
    bool m_audioRetrieved = false;
    std::atomic<bool> m_txNameRetrieved{false};
    bool m_highQualityRetrieved = false;
    bool m_controllerVersionRetrieved = false;
    bool m_usbDriverVersionRetrieved = false;
    bool m_videoProcessorVersionRetrieved = false;
    bool m_sideRetrieved = false;
    bool m_radio1VersionRetrieved = false;
    bool m_radio2VersionRetrieved = false;
    bool m_bandwidthRetrieved = false;
    std::atomic<bool> m_channelsRetrieved{false};
    std::atomic<bool> m_regionRetrieved{false};
    bool m_lutSizeRetrieved = false;
    std::atomic<bool> m_lutRereadPending{false};
    std::atomic<quint8> m_lutSize{17};

    // timer-driven progress
    std::atomic<int> m_timerStepCounter{0};
    std::atomic<int> m_timerStepSize{0};
    std::atomic<int> m_timerTotal{0};
};
