#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include "packagecontainer.h"

class QNetworkReply;
class QTimer;

// What an online request is for, and how it ended.
enum DM_PACKAGE { DM_QSGUIDE = 0, DM_FIRMWARE = 1, DM_MANAGER_WIN = 2, DM_MANAGER_OSX = 3 };
enum DM_STATUS { DM_IDLE = 0, DM_BUSY = 1, DM_SUCCESS = 2, DM_FAILED = 3 };

// One HTTP(S) GET at a time, body kept in memory. A request ends in
// DM_SUCCESS only with a 2xx answer received whole; a network error, an
// HTTP error status, a cancel, a stall, a request past its deadline, a body
// over the size limit or a redirect that is refused all end in DM_FAILED.
// The update service's answer (a request to the service address, and any
// request for the program's own items, which only the service describes)
// is small and is held to the answer's limits; a package download to the
// package's.
class DownloadManager : public QObject
{
    Q_OBJECT
public:
    // The largest package the program opens, far above any real one; a
    // body that claims or reaches more is refused rather than held.
    static constexpr qint64 DefaultSizeLimit = kPackageMaxBytes;
    // Redirects followed for one request.
    static constexpr int MaxRedirects = 5;
    // No byte moving for this long ends the request.
    static constexpr int DefaultTransferTimeoutMs = 30000;
    // The service's answer is a few hundred bytes of JSON.
    static constexpr qint64 AnswerSizeLimit = qint64(1) << 20;
    // A whole request, redirects included, however the bytes trickle: the
    // answer within a minute, a package (a few MiB) within ten.
    static constexpr int DefaultAnswerDeadlineMs = 60000;
    static constexpr int DefaultDownloadDeadlineMs = 600000;

    explicit DownloadManager(QObject *parent = nullptr);
    ~DownloadManager() override;

    bool setUrl(const QString &url);
    QString url() const { return m_url; }

    DM_STATUS status() const { return m_status; }
    DM_PACKAGE package() const { return m_package; }
    // Body of the last completed request (empty unless it succeeded).
    QByteArray data() const { return m_data; }
    // Why the last request failed, for the log; empty after a success.
    QString errorString() const { return m_errorString; }

    void setSizeLimit(qint64 bytes) { m_sizeLimit = bytes; }
    qint64 sizeLimit() const { return m_sizeLimit; }
    void setTransferTimeout(int ms) { m_transferTimeoutMs = ms; }
    int transferTimeout() const { return m_transferTimeoutMs; }
    // The update service's address: requests to it are service answers.
    void setServiceUrl(const QString &url) { m_serviceUrl = url; }
    void setDeadlines(int answerMs, int downloadMs)
    {
        m_answerDeadlineMs = answerMs;
        m_downloadDeadlineMs = downloadMs;
    }
    // The limits of the request in flight (or of the last one).
    bool isServiceAnswer() const { return m_answer; }
    qint64 currentSizeLimit() const { return m_answer ? AnswerSizeLimit : m_sizeLimit; }

signals:
    void signalDownloadProgress(qint64 bytesRead, qint64 totalBytes);
    void signalDownloadFinished(DM_STATUS dmstatus, DM_PACKAGE dmpackage);

public slots:
    bool downloadStart(DM_PACKAGE extDmPackage);
    void downloadFinished();
    void downloadCancel();
    void downloadProgress(qint64 bytesRead, qint64 totalBytes);

private slots:
    void readArrived();
    void headersArrived();

private:
    void send(const QUrl &address, bool first);
    void abortWith(const QString &reason);
    void finish(DM_STATUS result, const QString &reason);
    void dropReply();

    QByteArray m_data;
    DM_STATUS m_status = DM_IDLE;
    DM_PACKAGE m_package = DM_QSGUIDE;
    QString m_url;
    // Made on the first request: constructing one starts Qt's network
    // configuration machinery (threads, D-Bus), which a program that never
    // checks for updates has no use for.
    QNetworkAccessManager *m_network = nullptr;
    QNetworkReply *m_reply = nullptr;

    QByteArray m_body;          // bytes of the reply in flight
    QString m_abortReason;      // set when we abort the reply ourselves
    QString m_errorString;
    int m_redirects = 0;
    bool m_secure = false;      // the chain has been on HTTPS
    qint64 m_sizeLimit = DefaultSizeLimit;
    int m_transferTimeoutMs = DefaultTransferTimeoutMs;
    QString m_serviceUrl;
    bool m_answer = false;      // the request is for a service answer
    int m_answerDeadlineMs = DefaultAnswerDeadlineMs;
    int m_downloadDeadlineMs = DefaultDownloadDeadlineMs;
    QTimer *m_deadline = nullptr;
};
