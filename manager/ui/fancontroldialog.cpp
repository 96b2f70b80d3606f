/*
 * Lets the operator pick a fan mode from the fanModeNames() list, passing values in and out as
 * plain list positions.
 */
#include "fancontroldialog.h"
#include "ui_fancontroldialog.h"

#include "dialogrules.h"
#include "settingrules.h"

FanControlDialog::FanControlDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::FanControlDialog)
{
    ui->setupUi(this);
    ui->fanCtrlComboBox->addItems(fanModeNames());
    acceptOnlyWithSelection(ui->fanCtrlComboBox, ui->applyButton);
}

FanControlDialog::~FanControlDialog()
{
    delete ui;
}

void FanControlDialog::setFanMode(quint8 mode)
{
    selectItemOrNone(ui->fanCtrlComboBox, mode);
}

int FanControlDialog::fanMode() const
{
    // -1 while nothing is selected.
    return ui->fanCtrlComboBox->currentIndex();
}
