#include "httptestserver.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <memory>

#ifndef KITE_TEST_KEYS
#error "KITE_TEST_KEYS must name the folder of the test keys"
#endif

HttpAnswer HttpAnswer::ok(const QByteArray &body, Mode mode, qint64 declaredLength)
{
    HttpAnswer a;
    a.body = body;
    a.mode = mode;
    a.declaredLength = declaredLength;
    return a;
}

HttpAnswer HttpAnswer::redirect(const QByteArray &status, const QByteArray &location)
{
    HttpAnswer a;
    a.status = status;
    a.headers.append({"Location", location});
    return a;
}

HttpTestServer::HttpTestServer(bool tls) : m_tls(tls)
{
}

bool HttpTestServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

QString HttpTestServer::url(const QString &target) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(m_tls ? "https" : "http").arg(serverPort()).arg(target);
}

QString HttpTestServer::certificatePath()
{
    return QStringLiteral(KITE_TEST_KEYS "/tls-cert.pem");
}

QString HttpTestServer::keyPath()
{
    return QStringLiteral(KITE_TEST_KEYS "/tls-key.pem");
}

void HttpTestServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket *socket = nullptr;
    if (m_tls) {
        auto *ssl = new QSslSocket(this);
        ssl->setSocketDescriptor(descriptor);
        ssl->setLocalCertificate(certificatePath());
        // The key is read as an elliptic curve key; key and certificate must be set before the
        // handshake starts.
        ssl->setPrivateKey(keyPath(), QSsl::Ec);
        ssl->startServerEncryption();
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
    }
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { serve(socket); });
}

void HttpTestServer::serve(QTcpSocket *socket)
{
    if (socket->property("served").toBool())
        return;
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    socket->setProperty("head", head);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    socket->setProperty("served", true);

    HttpRequestSeen seen;
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    seen.method = requestLine.value(0);
    seen.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            seen.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    requests.append(seen);

    HttpAnswer a;
    if (m_answers.contains(seen.target))
        a = m_answers.value(seen.target);
    else
        a.status = "404 Not Found";

    QByteArray out = "HTTP/1.1 " + a.status + "\r\nConnection: close\r\n";
    for (const auto &h : a.headers)
        out += h.first + ": " + h.second + "\r\n";
    if (a.mode != HttpAnswer::CloseDelimited && a.mode != HttpAnswer::Flood && a.declaredLength != HttpAnswer::NoLength) {
        const qint64 length = a.mode == HttpAnswer::Whole || a.declaredLength < 0 ? a.body.size() : a.declaredLength;
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    }
    out += "\r\n";
    if (a.mode == HttpAnswer::Stall) {
        // Qt's client holds the first few reads of a body back until more
        // arrive: a stalled body comes in several late pieces.
        socket->write(out);
        const int pieces = 6;
        const int step = (a.body.size() + pieces - 1) / pieces;
        for (int i = 0; i < pieces; ++i) {
            const QByteArray piece = a.body.mid(i * step, step);
            QTimer::singleShot(20 * (i + 1), socket, [socket, piece] { socket->write(piece); });
        }
        return;
    }
    if (a.mode == HttpAnswer::Drip) {
        socket->write(out);
        auto *timer = new QTimer(socket);
        auto sent = std::make_shared<int>(0);
        const QByteArray body = a.body;
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body] {
            if (*sent >= body.size()) {
                timer->stop();
                socket->disconnectFromHost();
                return;
            }
            socket->write(body.mid((*sent)++, 1));
        });
        timer->start(a.dripMs);
        return;
    }
    if (a.mode == HttpAnswer::Flood) {
        // Refilled as the client takes it: the server holds 1 MiB at most.
        socket->write(out);
        auto left = std::make_shared<qint64>(a.floodBytes);
        auto refill = [this, socket, left] {
            while (*left > 0 && socket->bytesToWrite() < (1 << 20)) {
                const qint64 n = qMin<qint64>(*left, 64 * 1024);
                socket->write(QByteArray(int(n), 'x'));
                *left -= n;
                floodSent += n;
            }
            if (*left == 0 && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
        return;
    }
    socket->write(out + a.body);
    socket->disconnectFromHost();
}
