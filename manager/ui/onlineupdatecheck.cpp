/*
 * Runs the update check as a small state machine around a shared download manager. check() sends
 * the service request and notes in m_step which answer is awaited; finished() takes that step and
 * either starts the package download, emits a signal or ends the run. Refused starts and
 * unsuccessful completions both end in failed(), where m_canceled decides between a plain log line
 * and an error report. The manager's reports have to be routed into progress() and finished() from
 * outside, since nothing here connects them.
 */
#include "onlineupdatecheck.h"

#include "busydialog.h"
#include "firmwareinfo.h"
#include "versioncompare.h"

#include <QMessageBox>
#include <QProgressBar>

namespace {

const QString Title = QStringLiteral("Download Status");
const QString StartPercent = QStringLiteral("0.0%");

}  // namespace

OnlineUpdateCheck::OnlineUpdateCheck(const Parts &parts, QObject *parent)
    : QObject(parent), m_parts(parts), m_busy(new BusyDialog(parts.window, QStringLiteral("downloadBusyDialog")))
{
    connect(m_busy, &QProgressDialog::canceled, this, &OnlineUpdateCheck::cancel);
}

void OnlineUpdateCheck::check(DM_PACKAGE package)
{
    const bool firmware = package == DM_FIRMWARE;
    // Without an update service the program asks nobody.
    if (m_parts.info->updateServiceUrl.isEmpty()) {
        if (firmware) {
            QMessageBox::warning(m_parts.window, Title,
                                 QStringLiteral("Error - No update service is configured for this program."));
            emit logLine(QStringLiteral("Download Status - No update service is configured.\n"));
        }
        return;
    }
    // One request at a time: a check while another runs is refused openly
    // instead of showing a dialog that nothing would ever close.
    if (m_parts.manager->status() == DM_BUSY) {
        if (firmware) {
            QMessageBox::warning(m_parts.window, Title,
                                 QStringLiteral("Error - Another download is in progress. Please try again in a moment."));
            emit logLine(QStringLiteral("Download Status - Firmware check refused: another download is in progress.\n"));
        }
        return;
    }

    // Cleared for each run, or failed() would report a real failure as the cancel of an earlier
    // run.
    m_canceled = false;
    // The service's answer is held to the small answer's limits.
    m_parts.manager->setServiceUrl(m_parts.info->updateServiceUrl);
    m_parts.manager->setUrl(m_parts.info->updateServiceUrl);
    // Set before the start, so that even a completion reported from inside downloadStart() finds
    // its step.
    m_step = Step::ServiceAnswer;
    if (!m_parts.manager->downloadStart(package)) {
        m_step = Step::None;
        failed(package);
        return;
    }
    // The program's own check ends here, before the dialog is set up or shown.
    if (!firmware)
        return;
    m_busy->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_busy->setCancelButtonText(QStringLiteral("Cancel"));
    m_busy->setWindowTitle(QStringLiteral("Status"));
    m_busy->setLabelText(QStringLiteral("Checking for latest available firmware file..."));
    m_busy->setPercent(0, StartPercent);
    m_busy->show();
    emit logLine(QStringLiteral("Download Status - Attempting to load latest firmware file from the Internet.\n"));
}

void OnlineUpdateCheck::progress(qint64 bytesRead, qint64 totalBytes)
{
    // An unknown total: a busy bar rather than an invented percentage.
    if (totalBytes < 0) {
        m_busy->bar()->setRange(0, 0);
        m_busy->bar()->setTextVisible(false);
        return;
    }
    // 512 of 2048 bytes gives 12.5: the bar gets 12 and the text reads "12.5%". A total of 0 skips
    // the division and stays at 0. qBound keeps the bar within 0 to 100.
    double percent = 0.0;
    int value = 0;
    if (totalBytes != 0) {
        percent = double(bytesRead * 100) / double(totalBytes);
        value = qBound(0, int(percent), 100);
    }
    m_busy->setPercent(value, QString::asprintf("%0.1f%%", percent));
}

void OnlineUpdateCheck::cancel()
{
    m_busy->hide();
    abandon();
}

void OnlineUpdateCheck::abandon()
{
    // Set before the abort, so that a completion reported from inside downloadCancel() already
    // counts as canceled in failed().
    m_canceled = true;
    m_parts.manager->downloadCancel();
}

void OnlineUpdateCheck::finished(DM_STATUS status, DM_PACKAGE package)
{
    // Taken and cleared up front: startDownload() below sets m_step to Package, and clearing it
    // afterwards would make the finished package look like one nobody asked for.
    const Step step = m_step;
    m_step = Step::None;
    if (status != DM_SUCCESS) {
        failed(package);
        return;
    }

    FirmwareInfo &info = *m_parts.info;
    const QString url = m_parts.manager->url();
    if (step == Step::ServiceAnswer && url == info.updateServiceUrl) {
        // Has to run before the switch, whose branches act on the addresses and the version held
        // in the same info object.
        info.readUpdateAnswer(m_parts.manager->data(), package);
        switch (package) {
        case DM_FIRMWARE:
            m_busy->setLabelText(QStringLiteral("Downloading the latest firmware file..."));
            m_busy->setPercent(0, StartPercent);
            // Returns with the dialog still open, as it now shows the second download; finished()
            // is entered again when that one ends.
            startDownload(DM_FIRMWARE);
            return;
        case DM_MANAGER_WIN:
        case DM_MANAGER_OSX:
            // By number: as text, 1.0.10 would sort before 1.0.6.
            if (!info.downloadsPageUrl.isEmpty() && isNewerVersion(info.latestPackageVersion, m_parts.programVersion))
                emit programUpdateAvailable();
            return;
        case DM_QSGUIDE:
            return;
        }
    }

    // Reached by a finished package and by a completion that fits no awaited step. The dialog goes
    // first, so receivers of packageDownloaded() do not run behind it.
    m_busy->hide();
    if (step == Step::Package && url == info.latestPackageUrl && package == DM_FIRMWARE) {
        emit packageDownloaded(m_parts.manager->data());
        return;
    }
    // A firmware completion that matched nothing is reported as a failure; for the other packages
    // it ends silently.
    if (package == DM_FIRMWARE) {
        QMessageBox::warning(m_parts.window, Title, QStringLiteral("Failed to download firmware file"));
        emit logLine(QStringLiteral("Download Status - Failed to download firmware file from the Internet.\n"));
    }
}

void OnlineUpdateCheck::startDownload(DM_PACKAGE package)
{
    m_parts.manager->setUrl(m_parts.info->latestPackageUrl);
    m_step = Step::Package;
    if (!m_parts.manager->downloadStart(package)) {
        m_step = Step::None;
        failed(package);
    }
}

void OnlineUpdateCheck::failed(DM_PACKAGE package)
{
    m_busy->hide();
    // Read before any message box opens: the box runs its own event loop, during which the manager
    // may move on.
    const QString reason = m_parts.manager->errorString();
    // A cancel was the operator's own choice, so it gets a log line but neither a box nor a
    // reason.
    if (m_canceled) {
        emit logLine(QStringLiteral("Download Status - Download canceled.\n"));
        return;
    }
    if (package == DM_FIRMWARE) {
        QMessageBox::warning(m_parts.window, Title, QStringLiteral("Failed to download firmware file"));
        emit logLine(QStringLiteral("Download Status - Failed to download firmware file from the Internet.\n"));
    } else {
        // The start-up check stays quiet: an offline start is no error worth a box.
        emit logLine(QStringLiteral("Download Status - Failed to check for a newer version of this program.\n"));
    }
    if (!reason.isEmpty())
        emit logLine(QStringLiteral("Download Status - Reason: %1.\n").arg(reason));
}
