// The end of a test on the emulated bus, in one place: everything the
// program took from libusb has been given back (handles, contexts, device
// references) and no misuse of the API was seen; then the bus is made clean
// for the next test, also when the check fails.
#pragma once

#include "kemu.h"

#include <QString>
#include <QStringList>
#include <QtTest>

// What is left; empty when everything was given back.
inline QString emulatorLeftovers()
{
    QStringList left;
    if (kemu::openHandles() != 0)
        left << QStringLiteral("%1 open handles").arg(kemu::openHandles());
    if (kemu::contextReferences() != 0)
        left << QStringLiteral("%1 libusb contexts").arg(kemu::contextReferences());
    if (kemu::deviceReferences() != 0)
        left << QStringLiteral("%1 device references").arg(kemu::deviceReferences());
    for (const std::string &misuse : kemu::misuses())
        left << QStringLiteral("misuse: %1").arg(QString::fromStdString(misuse));
    return left.join(QStringLiteral("; "));
}

// In a cleanup(), once the program's side (worker, window) is gone.
#define KEMU_TEARDOWN()                                                                                               \
    do {                                                                                                              \
        const QString kemuLeft = emulatorLeftovers();                                                                 \
        kemu::reset();                                                                                                \
        QVERIFY2(kemuLeft.isEmpty(), qPrintable(kemuLeft));                                                           \
    } while (false)
