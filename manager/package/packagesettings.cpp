#include "packagesettings.h"

#ifndef KITE_PACKAGE_PASSPHRASE
#error "KITE_PACKAGE_PASSPHRASE must be set by the build"
#endif
#ifndef KITE_PACKAGE_DIGEST
#error "KITE_PACKAGE_DIGEST must be set by the build"
#endif

QString defaultPackagePassphrase()
{
    return QStringLiteral(KITE_PACKAGE_PASSPHRASE);
}

QString defaultPackageDigest()
{
    return QStringLiteral(KITE_PACKAGE_DIGEST);
}
