#pragma once

#include <QString>

// Deployment settings of the package format, fixed when the program is
// built (CMake cache variables KITE_PACKAGE_PASSPHRASE and
// KITE_PACKAGE_DIGEST). The passphrase must never be printed or logged.
QString defaultPackagePassphrase();
// OpenSSL digest name that EVP_BytesToKey uses to derive key and IV.
QString defaultPackageDigest();
