#include "reconnectusbcabledialog.h"

reconnectUSBcableDialog::reconnectUSBcableDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("User Action Required"));
}
