#include "colorworkflow.h"

#include "apiprotocol.h"
#include "kitecommsthread.h"
#include "lutdirectory.h"
#include "lutpresetstore.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>

namespace {

const QString FlashStatus = QStringLiteral("Flash Memory Status");

// Bytes beyond the end count as 0, so {2, 2} gives "2.2.0" and an empty array "0.0.0". The uint8_t
// cast keeps bytes from 128 up from printing as negative numbers.
QString dottedVersion(const QByteArray &v)
{
    auto at = [&v](int i) { return i < v.size() ? int(uint8_t(v.at(i))) : 0; };
    return QString::asprintf("%d.%d.%d", at(0), at(1), at(2));
}

}  // namespace

bool ColorWorkflow::setFinished(bool succeeded, int deviceInfoId)
{
    const quint32 id = quint32(deviceInfoId);
    if (id == quint32(KiteCommsThread::InfoLutReread)) {
        const QString video = dottedVersion(m_parts.worker->videoProcessorVersion());
        if (!kite::versionTextAtLeast(video, QStringLiteral("2.2.0"))) {
            QMessageBox::information(m_parts.window, FlashStatus,
                                     QStringLiteral("Please update to the latest Video Processor version."));
            m_parts.log(QStringLiteral(
                "Flash Memory Status - Video Processor needs to be updated to the latest version.\n"));
        } else {
            reinitialiseLuts();
        }
        return true;
    }
    if (id != quint32(KiteCommsThread::InfoFlashWrite))
        return false;
    const QStringList leftOut = m_leftOut;
    m_leftOut.clear();
    if (succeeded) {
        m_parts.warningLabel->clear();
        QMessageBox::information(m_parts.window, FlashStatus, QStringLiteral("Successfully written LUTs."));
        m_parts.log(QStringLiteral("Flash Memory Status - LUTs writing completed successfully.\n"));
        // Part of the default set did not make it: the success says so.
        if (!leftOut.isEmpty())
            m_parts.log(QStringLiteral("Flash Memory Status - Written without %1 of the default LUT files: %2.\n")
                            .arg(leftOut.size())
                            .arg(leftOut.join(QStringLiteral(", "))));
        tellRestored(true, QString());
    } else {
        QMessageBox::information(m_parts.window, FlashStatus, QStringLiteral("Failed to write LUTs. Please try again."));
        m_parts.log(QStringLiteral("Flash Memory Status - LUTs writing appears to have failed.\n"));
        tellRestored(false, QStringLiteral("Failed to write LUTs"));
    }
    return true;
}

void ColorWorkflow::tellRestored(bool succeeded, const QString &failure)
{
    if (m_parts.restored)
        m_parts.restored(succeeded, failure);
}

int ColorWorkflow::loadDefaultLuts(LutPresetStore &store, QVector<LutLeftOut> *leftOut)
{
    return loadLutDirectory(store, m_parts.lutDirectory, m_parts.log, leftOut);
}

void ColorWorkflow::reinitialiseLuts()
{
    // The set is made aside: the store changes only when there is something
    // to write, so that no empty or failed set ever reaches the device.
    LutPresetStore fresh;
    // The size as the worker read it, under its lock: the store's own field
    // is the worker's to write.
    fresh.setLutSize(m_parts.worker->lutSize());
    fresh.reset();
    fresh.setVideoProcessorSize(LutPresetStore::readVideoProcessorSize());
    QVector<LutLeftOut> leftOut;
    const int added = loadDefaultLuts(fresh, &leftOut);
    if (added == 0) {
        const QString folder = QDir(m_parts.lutDirectory).absolutePath();
        QString why;
        if (!QFileInfo(folder).isDir())
            why = QStringLiteral("the folder %1 does not exist").arg(folder);
        else if (leftOut.isEmpty())
            why = QStringLiteral("the folder %1 holds no LUT file").arg(folder);
        else
            why = QStringLiteral("none of the %1 files in %2 reads as a LUT").arg(leftOut.size()).arg(folder);
        QMessageBox::warning(m_parts.window, FlashStatus,
                             QStringLiteral("Error - Unable to restore the default LUTs: %1.\n"
                                            "The LUT presets on the device were left as they are.").arg(why));
        m_parts.log(QStringLiteral("Flash Memory Status - Default LUTs not restored: %1; "
                                   "the LUT presets on the device were left as they are.\n").arg(why));
        tellRestored(false, QStringLiteral("Unable to restore the default LUTs: %1").arg(why));
        return;
    }
    m_leftOut.clear();
    for (const LutLeftOut &l : leftOut)
        m_leftOut << QStringLiteral("%1 (%2)").arg(QFileInfo(l.path).fileName(), l.reason);
    LutPresetStore &store = *m_parts.store;
    store = std::move(fresh);
    store.serialise();
    m_parts.busy(QStringLiteral("Lumetra Color Processing Operation"), QStringLiteral("Unable to read LUTs.\nReinitializing..."));
    m_parts.worker->requestFlashWrite(&store);
}
