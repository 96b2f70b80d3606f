/*
 * Hands out the macros set by the build as Qt values; leaving one undefined stops the build, while
 * an empty text compiles and comes out empty.
 */
#include "packagesettings.h"

#ifndef KITE_PACKAGE_PASSPHRASE
#error "KITE_PACKAGE_PASSPHRASE must be set by the build"
#endif
#ifndef KITE_PACKAGE_DIGEST
#error "KITE_PACKAGE_DIGEST must be set by the build"
#endif
#if !defined(KITE_UPDATE_SERVICE_URL) || !defined(KITE_DOWNLOADS_PAGE_URL) || !defined(KITE_PACKAGE_PUBLIC_KEY)
#error "KITE_UPDATE_SERVICE_URL, KITE_DOWNLOADS_PAGE_URL and KITE_PACKAGE_PUBLIC_KEY must be set by the build"
#endif

QString defaultPackagePassphrase()
{
    return QStringLiteral(KITE_PACKAGE_PASSPHRASE);
}

QString defaultPackageDigest()
{
    return QStringLiteral(KITE_PACKAGE_DIGEST);
}

QString defaultUpdateServiceUrl()
{
    return QStringLiteral(KITE_UPDATE_SERVICE_URL);
}

QString defaultDownloadsPageUrl()
{
    return QStringLiteral(KITE_DOWNLOADS_PAGE_URL);
}

QByteArray defaultPackagePublicKey()
{
    // The build passes the key's base64 body on one line.
    return publicKeyPem(QByteArrayLiteral(KITE_PACKAGE_PUBLIC_KEY));
}

QByteArray publicKeyPem(const QByteArray &body)
{
    // An empty body stays empty instead of becoming a PEM frame around nothing, so callers can
    // test the result with isEmpty().
    if (body.isEmpty())
        return QByteArray();
    QByteArray pem("-----BEGIN PUBLIC KEY-----\n");
    // PEM lines hold 64 characters: a body of 130 gives lines of 64, 64 and 2.
    for (int i = 0; i < body.size(); i += 64)
        pem += body.mid(i, 64) + '\n';
    pem += "-----END PUBLIC KEY-----\n";
    return pem;
}
