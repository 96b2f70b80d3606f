// A small HTTP/1.1 server on 127.0.0.1 for the online update tests: one
// scripted answer per request target, plain or over TLS with the test
// certificate the build makes. Every connection serves one request.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

struct HttpAnswer
{
    enum Mode {
        Whole,        // Content-Length, the body, then close
        CutShort,     // Content-Length of declaredLength, the body, then close
        Stall,        // Content-Length of declaredLength, the body, then nothing more
        CloseDelimited, // no Content-Length: the body, then close
        Drip,         // Content-Length of the body, then one byte every dripMs
        Flood,        // no Content-Length: floodBytes of filler, as fast as it is taken
    };
    static constexpr qint64 NoLength = -2; // declaredLength: no Content-Length at all

    QByteArray status = "200 OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Mode mode = Whole;
    qint64 declaredLength = -1;
    int dripMs = 200;
    qint64 floodBytes = 0;

    static HttpAnswer ok(const QByteArray &body, Mode mode = Whole, qint64 declaredLength = -1);
    static HttpAnswer redirect(const QByteArray &status, const QByteArray &location);
};

struct HttpRequestSeen
{
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers; // names in lower case
};

class HttpTestServer : public QTcpServer
{
public:
    // tls: serve HTTPS with the build's test certificate.
    explicit HttpTestServer(bool tls = false);

    bool start();
    bool isTls() const { return m_tls; }
    // Full address of a request target on this server.
    QString url(const QString &target) const;
    void answer(const QByteArray &target, const HttpAnswer &a) { m_answers[target] = a; }

    QList<HttpRequestSeen> requests;
    // Bytes of Flood answers handed to the network so far.
    qint64 floodSent = 0;

    // Certificate and key files of the test CA-less server certificate.
    static QString certificatePath();
    static QString keyPath();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void serve(QTcpSocket *socket);

    bool m_tls;
    QMap<QByteArray, HttpAnswer> m_answers;
};
