#include "configfreqchannelsdialog.h"

ConfigFreqChannelsDialog::ConfigFreqChannelsDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Frequency Selection"));
}
