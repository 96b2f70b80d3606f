/*
 * Offers the audio phase modes in a combo box with no translation between row and value, so
 * reordering audioPhaseNames() changes the mode a row stands for.
 */
#include "audiophasecontroldialog.h"
#include "ui_audiophasecontroldialog.h"

#include "dialogrules.h"
#include "settingrules.h"

AudioPhaseControlDialog::AudioPhaseControlDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::AudioPhaseControlDialog)
{
    ui->setupUi(this);
    ui->audioPhaseCtrlComboBox->addItems(audioPhaseNames());
    acceptOnlyWithSelection(ui->audioPhaseCtrlComboBox, ui->applyButton);
}

AudioPhaseControlDialog::~AudioPhaseControlDialog()
{
    delete ui;
}

void AudioPhaseControlDialog::setAudioPhaseMode(quint8 mode)
{
    selectItemOrNone(ui->audioPhaseCtrlComboBox, mode);
}

int AudioPhaseControlDialog::audioPhaseMode() const
{
    // -1 with nothing selected; a quint8 return would turn that into 255.
    return ui->audioPhaseCtrlComboBox->currentIndex();
}
