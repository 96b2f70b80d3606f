#pragma once

#include <QByteArray>
#include <QString>

// Deployment settings of the package format, fixed when the program is
// built (CMake cache variables KITE_PACKAGE_PASSPHRASE and
// KITE_PACKAGE_DIGEST). The passphrase must never be printed or logged.
QString defaultPackagePassphrase();
// OpenSSL digest name that EVP_BytesToKey uses to derive key and IV.
QString defaultPackageDigest();

// Online update addresses (KITE_UPDATE_SERVICE_URL, KITE_DOWNLOADS_PAGE_URL).
// Empty when the deployment has none: the program then asks no service.
QString defaultUpdateServiceUrl();
QString defaultDownloadsPageUrl();

// Public key (PEM) that packages must be signed with
// (KITE_PACKAGE_PUBLIC_KEY_FILE); empty when packages are not signed.
QByteArray defaultPackagePublicKey();
// PEM text of a public key from the base64 body the build embeds.
QByteArray publicKeyPem(const QByteArray &base64Body);
