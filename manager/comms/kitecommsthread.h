// KiteCommsThread: the one object that talks to the device.
//
// Created in the GUI thread without a parent and moved to its own QThread;
// threadTask() then runs the polling loop in that thread.  The GUI thread
// posts requests (a parameter plus a bit in one of two request words, then
// killTaskWait()) and reads the cached device state through the accessors.
#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QSharedMemory>
#include <QString>

#include <atomic>
#include <cstdint>

class QEventLoop;
class LutPresetStore;
struct libusb_device_handle;

// The device's identity: model id = serial number / 100000.
struct ModelInfo {
    qint32 modelId = 0;
    quint32 serialNumber = 0;
    quint8 hwRevision = 0;
};

// A channel table as cached or requested (52 bytes and a signed count).
struct ChannelTable {
    QByteArray table;  // always 52 bytes
    int count = 0;
};

class KiteCommsThread : public QObject {
    Q_OBJECT

public:
    enum UsbCommsMode {
        NoDevice = 0,
        ApiDevice = 1,
        Radio1Device = 2,
        DfuBootloader = 3,
        VideoDevice = 4,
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
    mutable QMutex m_mutex;
    bool m_running = false;
    bool m_stopRequested = false;

    std::atomic<quint32> m_upgradeWord{0};
    std::atomic<quint32> m_settingWord{0};

    std::atomic<bool> m_connected{false};
    std::atomic<int> m_usbCommsMode{NoDevice};

    ModelInfo m_modelInfo;
    std::atomic<bool> m_modelOverridden{false};

    QByteArray m_controllerVersion{2, '\0'};
    QByteArray m_videoProcessorVersion{3, '\0'};
    QByteArray m_usbDriverVersion{3, '\0'};
    QByteArray m_radio1Version{3, '\0'};
    QByteArray m_radio2Version{4, '\0'};

    std::atomic<bool> m_regionRetrieved{false};
    std::atomic<bool> m_channelsRetrieved{false};
    std::atomic<bool> m_txNameRetrieved{false};
    std::atomic<quint8> m_region{0};
    std::atomic<quint8> m_bandwidth{0};
    ChannelTable m_channels;
    QByteArray m_txName{TxNameSize, '\0'};
    std::atomic<quint8> m_fanMode{0};
    std::atomic<quint8> m_audioPhase{0};
    std::atomic<quint8> m_highQuality{0};
    std::atomic<int> m_side{0};

    std::atomic<LutPresetStore *> m_lutStore{nullptr};

    std::atomic<int> m_timerStepCounter{0};
    std::atomic<int> m_timerStepSize{0};
    std::atomic<int> m_timerTotal{0};

    QString m_utilsDir;
    QSharedMemory m_sharedMemory;
    QEventLoop *m_eventLoop = nullptr;
};
