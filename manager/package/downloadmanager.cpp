/*
 * Fetches one http or https address at a time into memory, following redirects itself and
 * enforcing a size limit, an idle timeout and a deadline for the whole run. setUrl() clears the
 * last result, downloadStart() checks the address and calls send(), and the reply's signals then
 * drive the rest. Limits and cancellation go through abortWith(), which leaves its reason in
 * m_abortReason for downloadFinished() to pick up. A started run ends in finish(), which stores
 * the result and emits the signal; DM_BUSY keeps a second run from starting before that.
 */
#include "downloadmanager.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// The host test refuses an address with the right scheme but no server, and a bare host name fails
// for lack of a scheme.
bool isWebAddress(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool isSecure(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

} // namespace

DownloadManager::DownloadManager(QObject *parent) : QObject(parent)
{
}

DownloadManager::~DownloadManager()
{
    if (m_reply) {
        // Quietly: nobody is left to hear how it ended.
        m_reply->disconnect(this);
        // abort() emits finished() before it returns, so without the disconnect above
        // downloadFinished() would run and emit from an object being destroyed.
        m_reply->abort();
        delete m_reply;
        m_reply = nullptr;
    }
}

bool DownloadManager::setUrl(const QString &url)
{
    if (m_status == DM_BUSY)
        return false;
    m_status = DM_IDLE;
    m_url = url;
    m_data.clear();
    m_errorString.clear();
    return true;
}

bool DownloadManager::downloadStart(DM_PACKAGE extDmPackage)
{
    if (m_status == DM_BUSY)
        return false;
    const QUrl address(m_url, QUrl::TolerantMode);
    // Only the web: a file: or data: address from an answer must not be read.
    if (!isWebAddress(address)) {
        // A refused address leaves m_status alone and emits no signal; the caller learns of it
        // from the false result and this text.
        m_errorString = m_url.isEmpty() ? QStringLiteral("no address to download from")
                                        : QStringLiteral("not an http or https address: %1").arg(m_url);
        return false;
    }
    m_status = DM_BUSY;
    m_package = extDmPackage;
    m_redirects = 0;
    m_secure = isSecure(address);
    m_errorString.clear();
    // The program's own items are only ever described by the service.
    m_answer = extDmPackage != DM_FIRMWARE || (!m_serviceUrl.isEmpty() && m_url == m_serviceUrl);
    // A DM_FIRMWARE request counts as an answer only if its address equals a non-empty
    // m_serviceUrl; other packages do in any case. DM_FIRMWARE with another address therefore gets
    // m_downloadDeadlineMs.
    const int deadline = m_answer ? m_answerDeadlineMs : m_downloadDeadlineMs;
    if (!m_deadline) {
        m_deadline = new QTimer(this);
        m_deadline->setSingleShot(true);
        // Connected once and reused by later runs, so the lambda looks the deadline up when it
        // fires instead of capturing it. 1500 ms reads as "1.5 s".
        connect(m_deadline, &QTimer::timeout, this, [this] {
            const int ms = m_answer ? m_answerDeadlineMs : m_downloadDeadlineMs;
            abortWith(QStringLiteral("not complete after %1 s").arg(ms / 1000.0));
        });
    }
    // Covers the whole chain of redirects: send() does not restart it, and finish() stops it.
    m_deadline->start(deadline);
    send(address, true);
    return true;
}

void DownloadManager::send(const QUrl &address, bool first)
{
    QNetworkRequest request(address);
    // Only the first request names the program; a redirect is followed
    // with a plain request.
    if (first)
        request.setRawHeader("User-Agent", "KiteManager");
    // Redirects are checked here, not followed by the network layer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Limits silence, not total time. When it expires the reply ends as OperationCanceledError
    // with m_abortReason empty, which is how downloadFinished() recognizes it.
    request.setTransferTimeout(m_transferTimeoutMs);
    m_body.clear();
    m_abortReason.clear();
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::finished, this, &DownloadManager::downloadFinished);
    connect(m_reply, &QNetworkReply::downloadProgress, this, &DownloadManager::downloadProgress);
    connect(m_reply, &QNetworkReply::readyRead, this, &DownloadManager::readArrived);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &DownloadManager::headersArrived);
}

void DownloadManager::headersArrived()
{
    // A length over the limit is refused before any of the body comes.
    if (!m_reply)
        return;
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (!length.isNull() && length.toLongLong() > currentSizeLimit())
        abortWith(QStringLiteral("the answer announces %1 bytes, more than %2")
                      .arg(length.toLongLong())
                      .arg(currentSizeLimit()));
}

void DownloadManager::readArrived()
{
    if (!m_reply)
        return;
    // Never more than one byte past the limit is held.
    m_body += m_reply->read(currentSizeLimit() + 1 - m_body.size());
    // With a limit of 100 and 60 bytes held, at most 41 more are read: a total of 101 proves the
    // excess, while exactly 100 passes.
    if (m_body.size() > currentSizeLimit())
        abortWith(QStringLiteral("the answer is larger than %1 bytes").arg(currentSizeLimit()));
}

void DownloadManager::downloadProgress(qint64 bytesRead, qint64 totalBytes)
{
    // Without a length the network layer may give what came as the total.
    const bool announced = m_reply && !m_reply->header(QNetworkRequest::ContentLengthHeader).isNull();
    // An unknown total of -1 passes both tests, leaving bytesRead to catch the excess.
    if (bytesRead > currentSizeLimit() || (!announced && totalBytes > currentSizeLimit())) {
        abortWith(QStringLiteral("the answer is larger than %1 bytes").arg(currentSizeLimit()));
        // abortWith() has normally emitted the finished signal by now, and a receiver may have
        // begun another run, so nothing may follow it.
        return;
    }
    if (totalBytes > currentSizeLimit()) {
        abortWith(QStringLiteral("the answer announces %1 bytes, more than %2").arg(totalBytes).arg(currentSizeLimit()));
        return;
    }
    emit signalDownloadProgress(bytesRead, totalBytes);
}

void DownloadManager::downloadCancel()
{
    if (m_reply && m_status == DM_BUSY)
        abortWith(QStringLiteral("canceled"));
}

void DownloadManager::abortWith(const QString &reason)
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    // Must be set before abort(), which runs downloadFinished() inside the call. The saved pointer
    // then tells this reply from one a receiver has started meanwhile.
    m_abortReason = reason;
    // An abort normally reports finished() at once; if the reply had already
    // ended without saying so, end it here.
    reply->abort();
    if (m_reply == reply)
        finish(DM_FAILED, reason);
}

void DownloadManager::downloadFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply || (sender() && sender() != reply))
        return;

    // Tested first because a deliberate abort also shows up as OperationCanceledError and would be
    // reported as a timeout. finish() gets this member by reference, so it must not clear it
    // before copying the text.
    if (!m_abortReason.isEmpty()) {
        finish(DM_FAILED, m_abortReason);
        return;
    }

    // Comes before the status test, which would refuse a 302. A relative target is resolved
    // against the address that sent it.
    const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
    if (!target.isNull()) {
        const QUrl next = reply->url().resolved(target.toUrl());
        if (++m_redirects > MaxRedirects) {
            finish(DM_FAILED, QStringLiteral("more than %1 redirects").arg(MaxRedirects));
        } else if (!isWebAddress(next)) {
            finish(DM_FAILED, QStringLiteral("redirect to an address that is not http or https: %1")
                                  .arg(next.toString()));
        } else if (m_secure && !isSecure(next)) {
            finish(DM_FAILED, QStringLiteral("refused redirect from https to plain http: %1").arg(next.toString()));
        } else {
            // Once https is reached it stays required: http to https is followed, but a later step
            // back to http is refused.
            m_secure = m_secure || isSecure(next);
            // send() overwrites m_reply, so the old reply is let go first. The status stays
            // DM_BUSY throughout.
            dropReply();
            send(next, false);
        }
        return;
    }

    if (reply->error() != QNetworkReply::NoError) {
        const QString reason = reply->error() == QNetworkReply::OperationCanceledError
                                   ? QStringLiteral("no data arrived for %1 ms").arg(m_transferTimeoutMs)
                                   : reply->errorString();
        finish(DM_FAILED, reason);
        return;
    }
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (code < 200 || code > 299) {
        finish(DM_FAILED, QStringLiteral("the server answered with status %1").arg(code));
        return;
    }
    // Collects what no readyRead delivered, under the same one-byte-over rule.
    m_body += reply->read(currentSizeLimit() + 1 - m_body.size());
    if (m_body.size() > currentSizeLimit()) {
        finish(DM_FAILED, QStringLiteral("the answer is larger than %1 bytes").arg(currentSizeLimit()));
        return;
    }
    finish(DM_SUCCESS, QString());
}

void DownloadManager::finish(DM_STATUS result, const QString &reason)
{
    if (m_deadline)
        m_deadline->stop();
    // A failed run leaves no partial data behind.
    m_data = result == DM_SUCCESS ? m_body : QByteArray();
    m_body.clear();
    dropReply();
    // Stored before the emission: a receiver may start the next request.
    m_status = result;
    m_errorString = reason;
    emit signalDownloadFinished(m_status, m_package);
}

void DownloadManager::dropReply()
{
    if (!m_reply)
        return;
    m_reply->disconnect(this);
    // Deletion waits for the event loop because this often runs inside a signal of the reply
    // itself, or inside its abort().
    m_reply->deleteLater();
    m_reply = nullptr;
}
