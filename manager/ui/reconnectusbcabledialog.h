#pragma once

#include <QDialog>

namespace Ui {
class reconnectUSBcableDialog;
}

// Asks the operator to unplug and replug the USB cable; shown and hidden by
// the upgrade, it has no buttons of its own.
class reconnectUSBcableDialog : public QDialog
{
    Q_OBJECT
public:
    explicit reconnectUSBcableDialog(QWidget *parent = nullptr);
    ~reconnectUSBcableDialog() override;

private:
    Ui::reconnectUSBcableDialog *ui;
};
