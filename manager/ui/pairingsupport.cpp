#include "pairingsupport.h"

#include <QLabel>
#include <QSettings>
#include <QWidget>

#ifndef KITE_PAIRING_SUPPORT_URL
#error "KITE_PAIRING_SUPPORT_URL must be set by the build"
#endif

namespace {

bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

}  // namespace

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

void linkPairingSupport(QWidget *pages)
{
    static const QString placeholder = QStringLiteral("#pairing-support");
    const QString address = pairingSupportUrl().toString(QUrl::FullyEncoded).toHtmlEscaped();
    for (QLabel *label : pages->findChildren<QLabel *>()) {
        if (!label->text().contains(placeholder))
            continue;
        label->setText(label->text().replace(placeholder, address));
        label->setOpenExternalLinks(true);
        label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    }
}
