#include "pairinginstructions.h"

#include <QSettings>

#ifndef KITE_PAIRING_SUPPORT_URL
#error "KITE_PAIRING_SUPPORT_URL must be set by the build"
#endif

namespace {

const QString BothUnits = QStringLiteral("Both units must use the same Region Settings and Frequency Selections.");

const QString OneAtATime = QStringLiteral("NOTE: Power on only one transmitter and one receiver at a time. ") + BothUnits
    + QStringLiteral(" To add a receiver to a transmitter, power down all other receivers of the same model except "
                     "the new one.");

const QString RegistrationButton = QStringLiteral(
    "Press the registration button on the transmitter until its \"Network\" LED blinks, then confirm the addition "
    "with the OK key of the remote.");
const QString WaitForRegistration = QStringLiteral("Wait until the registration progress has finished.");

bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

}  // namespace

PairingPage pairingPageOnConnect(int modelId)
{
    // The EMBER receivers pair from their menu joystick.
    return modelId == 914 || modelId == 915 ? PairingPage::Tx : PairingPage::Rx;
}

PairingPage pairingPageForModel(int modelId)
{
    return modelId == 914 || modelId == 915 ? PairingPage::Tx : PairingPage::NextGen;
}

const PairingInstructions *pairingInstructions(PairingPage page)
{
    static const PairingInstructions Rx{
        OneAtATime,
        {QStringLiteral("Connect the IR cable to the receiver."),
         QStringLiteral("Point the remote at the sensor of the IR cable and press its \"Add\" hotkey; the monitor then "
                        "asks you to activate the registration on the transmitter."),
         RegistrationButton, WaitForRegistration},
        true};
    static const PairingInstructions Tx{
        OneAtATime,
        {QStringLiteral("Connect a monitor to the video output of the receiver and power on both units."),
         QStringLiteral("Start pairing from the receiver's menu with its Menu joystick."), RegistrationButton,
         WaitForRegistration},
        true};
    static const PairingInstructions UseRx{
        QString(),
        {QStringLiteral("Pairing is started from the receiver. Connect the receiver to the computer to see its pairing "
                        "steps.")},
        false};
    static const PairingInstructions NextGen{
        QStringLiteral("NOTE: ") + BothUnits,
        {QStringLiteral("Connect the receiver to a monitor and launch the pairing menu with the joystick."),
         QStringLiteral("Power the transmitter and hold its reset button for 1 second with a paper clip; its warning "
                        "and link LEDs blink while pairing is active."),
         QStringLiteral("When the receiver has found the transmitter, select OK. Pairing takes up to a minute.")},
        true};
    static const PairingInstructions Old2KRx{
        QString(),
        {QStringLiteral("Pair this receiver from its on-screen menu: open the menu with the remote, choose the "
                        "registration entry and follow the steps shown on the monitor.")},
        false};
    switch (page) {
    case PairingPage::Rx:
        return &Rx;
    case PairingPage::Tx:
        return &Tx;
    case PairingPage::UseRx:
        return &UseRx;
    case PairingPage::NextGen:
        return &NextGen;
    case PairingPage::Old2KRx:
        return &Old2KRx;
    default:
        return nullptr;
    }
}

PairingSupportLine pairingSupportLine()
{
    return {QStringLiteral("Visit the "), QStringLiteral("Lumetra support center"),
            QStringLiteral(" for additional information about pairing.")};
}

QUrl pairingSupportUrl()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("Settings"));
    // The link opens in the browser: anything but a web address (a local
    // file, a program's scheme) is not taken from the settings file.
    const QUrl configured(settings.value(QStringLiteral("PairingSupportUrl")).toString(), QUrl::StrictMode);
    if (isWebAddress(configured))
        return configured;
    return QUrl(QStringLiteral(KITE_PAIRING_SUPPORT_URL), QUrl::StrictMode);
}
