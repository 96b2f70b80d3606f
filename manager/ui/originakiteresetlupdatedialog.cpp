#include "originakiteresetlupdatedialog.h"

OriginaKiteResetlUpdateDialog::OriginaKiteResetlUpdateDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Firmware Upgrade Directions"));
}
