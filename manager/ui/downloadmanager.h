#pragma once

#include <QObject>

// What an online request is for, and how it ended.
enum DM_PACKAGE { DM_QSGUIDE = 0, DM_FIRMWARE = 1, DM_MANAGER_WIN = 2, DM_MANAGER_OSX = 3 };
enum DM_STATUS { DM_IDLE = 0, DM_BUSY = 1, DM_SUCCESS = 2, DM_FAILED = 3 };

// Online download client; the requests themselves come with the update-check
// work, until then nothing is ever started.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    explicit DownloadManager(QObject *parent = nullptr) : QObject(parent) {}

    DM_STATUS status() const { return DM_IDLE; }

signals:
    void signalDownloadProgress(qint64 bytesRead, qint64 totalBytes);
    void signalDownloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage);

public slots:
    bool downloadStart(DM_PACKAGE extDmPackage) { Q_UNUSED(extDmPackage); return false; }
    void downloadCancel() {}
};
