#pragma once

#include "downloadmanager.h"

#include <QObject>
#include <QString>

class BusyDialog;
class FirmwareInfo;
class QWidget;

// The online update check: asks the update service for the newest
// firmware package and program release, downloads the package and hands
// its bytes on. It owns its busy dialog; the download manager and the
// service addresses are the window's.
//
// Firmware: service answer -> package download -> packageDownloaded().
// Program:  service answer -> programUpdateAvailable() when it is newer.
class OnlineUpdateCheck : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        QWidget *window = nullptr;  // parent of the busy dialog and the boxes
        DownloadManager *manager = nullptr;
        FirmwareInfo *info = nullptr;
        QString programVersion;  // as the About tab shows it
    };

    explicit OnlineUpdateCheck(const Parts &parts, QObject *parent = nullptr);

    BusyDialog *busyDialog() const { return m_busy; }

    // Starts a check of `package`: the firmware check shows its dialog, the
    // program's own check runs unseen. Refused openly while another runs.
    void check(DM_PACKAGE package);
    // The operator's cancel: the dialog goes and the request is aborted.
    void cancel();
    // The window closes: the request in flight ends without a word.
    void abandon();

    // The download manager's reports.
    void progress(qint64 bytesRead, qint64 totalBytes);
    void finished(DM_STATUS status, DM_PACKAGE package);

signals:
    void logLine(const QString &text);
    void programUpdateAvailable();
    void packageDownloaded(const QByteArray &bytes);

private:
    void failed(DM_PACKAGE package);
    void startDownload(DM_PACKAGE package);

    Parts m_parts;
    BusyDialog *m_busy;
    // Which answer the download in flight is: a completion is matched to
    // the step that asked for it, not only to its address.
    enum class Step { None, ServiceAnswer, Package };
    Step m_step = Step::None;
    bool m_canceled = false;
};
