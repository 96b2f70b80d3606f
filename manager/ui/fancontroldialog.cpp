#include "fancontroldialog.h"

FanControlDialog::FanControlDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Fan Control Settings"));
}
