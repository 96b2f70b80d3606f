/*
 * Offers the high quality mode as a list from highQualityNames() and reports the chosen position
 * as a bool.
 */
#include "highqualitymodedialog.h"
#include "ui_highqualitymodedialog.h"

#include "dialogrules.h"
#include "settingrules.h"

highqualitymodedialog::highqualitymodedialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::highqualitymodedialog)
{
    ui->setupUi(this);
    ui->highQualityModeComboBox->addItems(highQualityNames());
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

bool highqualitymodedialog::highQualityMode() const
{
    // Position 0 gives false, and so does -1, the empty selection; any later position gives true.
    return ui->highQualityModeComboBox->currentIndex() > 0;
}
