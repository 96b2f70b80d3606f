/*
 * Translates between a region code and two combo boxes, the second of which matters only for
 * Japan. setRegionCode and regionCode mirror each other: code 7 selects Japan with second index 1,
 * and that selection reads back as 7.
 */
#include "configuration.h"
#include "ui_configuration.h"

#include "dialogrules.h"

namespace {
// Positions in the country list; they have to follow the order of its items in the form.
const int Usa = 0;
const int Europe = 1;
const int Japan = 2;
}  // namespace

Configuration::Configuration(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::Configuration)
{
    ui->setupUi(this);
    on_countryComboBox_currentIndexChanged(ui->countryComboBox->currentIndex());
    acceptOnlyWithSelection(ui->countryComboBox, ui->applyButton);
}

Configuration::~Configuration()
{
    delete ui;
}

void Configuration::setRegionCode(int code)
{
    switch (code) {
    case 4:
        ui->countryComboBox->setCurrentIndex(Usa);
        ui->indoorComboBox->setCurrentIndex(0);
        break;
    case 3:
        ui->countryComboBox->setCurrentIndex(Europe);
        ui->indoorComboBox->setCurrentIndex(0);
        break;
    case 2:
        ui->countryComboBox->setCurrentIndex(Japan);
        ui->indoorComboBox->setCurrentIndex(0);
        break;
    case 7:
        ui->countryComboBox->setCurrentIndex(Japan);
        ui->indoorComboBox->setCurrentIndex(1);
        break;
    default:
        return;
    }
    // Selecting the index that is already current emits no signal, so the second box is updated by
    // hand.
    on_countryComboBox_currentIndexChanged(ui->countryComboBox->currentIndex());
}

int Configuration::regionCode() const
{
    switch (ui->countryComboBox->currentIndex()) {
    case Usa:
        return 4;
    case Europe:
        return 3;
    case Japan:
        // Any second index other than 1, even an empty selection, gives 2.
        return ui->indoorComboBox->currentIndex() == 1 ? 7 : 2;
    default:
        return -1;
    }
}

void Configuration::on_countryComboBox_currentIndexChanged(int index)
{
    // Hiding keeps the box's index, which regionCode ignores for the other countries.
    ui->indoorComboBox->setVisible(index == Japan);
}

void Configuration::on_warningLabel_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    emit openAboutDialog();
}
