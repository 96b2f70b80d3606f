#include "audiophasecontroldialog.h"

AudioPhaseControlDialog::AudioPhaseControlDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Dialog"));
}
