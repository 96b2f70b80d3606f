/*
 * Builds its form on construction and frees it on destruction, with no other behaviour.
 */
#include "reconnectusbcabledialog.h"
#include "ui_reconnectusbcabledialog.h"

reconnectUSBcableDialog::reconnectUSBcableDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::reconnectUSBcableDialog)
{
    ui->setupUi(this);
}

reconnectUSBcableDialog::~reconnectUSBcableDialog()
{
    delete ui;
}
