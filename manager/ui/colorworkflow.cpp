/*
 * Reacts to the worker's reports on LUT presets and rebuilds the presets when they need it. A
 * reread report leads, if the video processor version is high enough, to a store refilled from the
 * default folder and a flash write request; the report on a flash write goes through the same
 * setFinished, which tells the operator how it ended. The parts are used without null checks, so
 * they must all be set before a report arrives.
 */
#include "colorworkflow.h"

#include "apiprotocol.h"
#include "kitecommsthread.h"
#include "lutdirectory.h"
#include "lutpresetstore.h"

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
    // This branch doesn't look at succeeded: the report itself is the reason to rebuild, and only
    // the version decides whether that happens.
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
    if (succeeded) {
        // Cleared on success only, so a warning stays visible after a failed write.
        m_parts.warningLabel->clear();
        QMessageBox::information(m_parts.window, FlashStatus, QStringLiteral("Successfully written LUTs."));
        m_parts.log(QStringLiteral("Flash Memory Status - LUTs writing completed successfully.\n"));
    } else {
        QMessageBox::information(m_parts.window, FlashStatus, QStringLiteral("Failed to write LUTs. Please try again."));
        m_parts.log(QStringLiteral("Flash Memory Status - LUTs writing appears to have failed.\n"));
    }
    return true;
}

int ColorWorkflow::loadDefaultLuts()
{
    return loadLutDirectory(*m_parts.store, m_parts.lutDirectory, m_parts.log);
}

// The store is reset and sized before the files are loaded and serialised only afterwards, so the
// write request gets a store that already went through all of these steps.
void ColorWorkflow::reinitialiseLuts()
{
    LutPresetStore &store = *m_parts.store;
    store.reset();
    store.setVideoProcessorSize(LutPresetStore::readVideoProcessorSize());
    loadDefaultLuts();
    store.serialise();
    m_parts.busy(QStringLiteral("Lumetra Color Processing Operation"), QStringLiteral("Unable to read LUTs.\nReinitializing..."));
    m_parts.worker->requestFlashWrite(&store);
}
