#include "kitecommsthread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutexLocker>

KiteCommsThread::KiteCommsThread(QObject *parent) : QObject(parent)
{
    m_channels.table = QByteArray(ChannelTableSize, '\0');
}

KiteCommsThread::~KiteCommsThread() = default;

void KiteCommsThread::setUtilsDir(const QString &dir) { m_utilsDir = dir; }
QString KiteCommsThread::utilsDir() const
{
    return m_utilsDir.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/utils") : m_utilsDir;
}

void KiteCommsThread::startThread()
{
    {
        QMutexLocker lock(&m_mutex);
        m_running = true;
        m_stopRequested = false;
    }
    emit threadStartRequested();
}

void KiteCommsThread::stopThread()
{
    QMutexLocker lock(&m_mutex);
    if (m_running)
        m_stopRequested = true;
}

bool KiteCommsThread::isRunning() const
{
    QMutexLocker lock(&m_mutex);
    return m_running;
}
bool KiteCommsThread::isConnected() const { return m_connected; }
int KiteCommsThread::usbCommsMode() const { return m_usbCommsMode; }
quint32 KiteCommsThread::upgradeRequests() const { return m_upgradeWord; }
void KiteCommsThread::clearUpgradeRequests() { m_upgradeWord = 0; }
quint32 KiteCommsThread::settingRequests() const { return m_settingWord; }

void KiteCommsThread::requestControllerUpgrade(const QByteArray *) {}
void KiteCommsThread::requestVideoProcessorUpgrade(const QByteArray *) {}
void KiteCommsThread::requestUsbDriverUpgrade(const QByteArray *) {}
void KiteCommsThread::requestRadio1Upgrade(const QByteArray *, const QByteArray *) {}
void KiteCommsThread::requestRadio2Upgrade(const QByteArray *) {}
void KiteCommsThread::requestStorageUpgrade(const QByteArray *) {}
void KiteCommsThread::requestControllerDfuUpgrade(const QByteArray *) {}
void KiteCommsThread::requestRegion(quint8) {}
void KiteCommsThread::requestFreqChannels(const QByteArray &) {}
void KiteCommsThread::requestFreqChannels(const QByteArray &, int, quint8) {}
void KiteCommsThread::requestTxName(const QByteArray &) {}
void KiteCommsThread::requestFanMode(quint8) {}
void KiteCommsThread::requestAudioPhase(quint8) {}
void KiteCommsThread::requestHighQualityMode(quint8) {}
void KiteCommsThread::requestIrKey(quint8) {}
void KiteCommsThread::requestConsoleCommand(const QString &) {}
void KiteCommsThread::requestFlashWrite(LutPresetStore *) {}

void KiteCommsThread::setModelInfoOverride(const ModelInfo &record, bool enable)
{
    if (enable) {
        QMutexLocker lock(&m_mutex);
        m_modelInfo = record;
    }
    m_modelOverridden = enable;
}
bool KiteCommsThread::modelInfoOverridden() const { return m_modelOverridden; }
ModelInfo KiteCommsThread::modelInfo() const
{
    QMutexLocker lock(&m_mutex);
    return m_modelInfo;
}

QByteArray KiteCommsThread::controllerVersion() const { QMutexLocker l(&m_mutex); return m_controllerVersion; }
QByteArray KiteCommsThread::videoProcessorVersion() const { QMutexLocker l(&m_mutex); return m_videoProcessorVersion; }
QByteArray KiteCommsThread::usbDriverVersion() const { QMutexLocker l(&m_mutex); return m_usbDriverVersion; }
QByteArray KiteCommsThread::radioVersions() const { QMutexLocker l(&m_mutex); return m_radio1Version + m_radio2Version; }

bool KiteCommsThread::regionRetrieved() const { return m_regionRetrieved; }
quint8 KiteCommsThread::region() const { return m_region; }
quint8 KiteCommsThread::bandwidth() const { return m_bandwidth; }
bool KiteCommsThread::channelsRetrieved() const { return m_channelsRetrieved; }
ChannelTable KiteCommsThread::channelTable() const { QMutexLocker l(&m_mutex); return m_channels; }
bool KiteCommsThread::txNameRetrieved() const { return m_txNameRetrieved; }
QByteArray KiteCommsThread::txName() const { QMutexLocker l(&m_mutex); return m_txName; }
quint8 KiteCommsThread::fanMode() const { return m_fanMode; }
quint8 KiteCommsThread::audioPhaseMode() const { return m_audioPhase; }
quint8 KiteCommsThread::highQualityMode() const { return m_highQuality; }
int KiteCommsThread::side() const { return m_side; }

void KiteCommsThread::setLutStore(LutPresetStore *store) { m_lutStore = store; }
LutPresetStore *KiteCommsThread::lutStore() const { return m_lutStore; }

int KiteCommsThread::timerStepCounter() const { return m_timerStepCounter; }
void KiteCommsThread::setTimerStepCounter(int counter) { m_timerStepCounter = counter; }
int KiteCommsThread::timerStepSize() const { return m_timerStepSize; }
int KiteCommsThread::timerTotal() const { return m_timerTotal; }

void KiteCommsThread::writeRestartStamp() {}
bool KiteCommsThread::restartStampIsRecent() const { return false; }
int KiteCommsThread::flashControllerWithDfuTool(const QString &) { return 1; }

void KiteCommsThread::threadTask()
{
    {
        QMutexLocker lock(&m_mutex);
        m_running = false;
    }
    emit threadStopped();
}
