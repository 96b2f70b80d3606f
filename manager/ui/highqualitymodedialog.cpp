/*
 * Shows a mode as a combo box index but reports it back only as on or off; the apply button is
 * disabled while no item is selected.
 */
#include "highqualitymodedialog.h"
#include "ui_highqualitymodedialog.h"

#include "dialogrules.h"

highqualitymodedialog::highqualitymodedialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::highqualitymodedialog)
{
    ui->setupUi(this);
    acceptOnlyWithSelection(ui->highQualityModeComboBox, ui->applyButton);
}

highqualitymodedialog::~highqualitymodedialog()
{
    delete ui;
}

void highqualitymodedialog::setHighQualityMode(quint8 mode)
{
    selectItemOrNone(ui->highQualityModeComboBox, mode);
}

// Index 0 and an empty selection (-1) both read as false.
bool highqualitymodedialog::highQualityMode() const
{
    return ui->highQualityModeComboBox->currentIndex() > 0;
}
