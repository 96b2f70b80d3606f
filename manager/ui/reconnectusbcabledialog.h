#pragma once

#include <QDialog>

// Instruction dialog shell; its content comes with the upgrade work.
class reconnectUSBcableDialog : public QDialog
{
    Q_OBJECT
public:
    explicit reconnectUSBcableDialog(QWidget *parent = nullptr);
};
