#include "configuration.h"
#include "ui_configuration.h"

#include "dialogrules.h"
#include "settingrules.h"

Configuration::Configuration(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::Configuration)
{
    ui->setupUi(this);
    ui->countryComboBox->addItems(firstGenCountryNames());
    ui->indoorComboBox->addItems(firstGenIndoorNames());
    on_countryComboBox_currentIndexChanged(ui->countryComboBox->currentIndex());
    acceptOnlyWithSelection(ui->countryComboBox, ui->applyButton);
}

Configuration::~Configuration()
{
    delete ui;
}

void Configuration::setRegionCode(int code)
{
    // A code no item produces leaves the boxes as they are.
    int country = 0, indoor = 0;
    if (!firstGenRegionIndexes(code, &country, &indoor))
        return;
    ui->countryComboBox->setCurrentIndex(country);
    ui->indoorComboBox->setCurrentIndex(indoor);
    on_countryComboBox_currentIndexChanged(ui->countryComboBox->currentIndex());
}

int Configuration::regionCode() const
{
    return firstGenRegionCode(ui->countryComboBox->currentIndex(), ui->indoorComboBox->currentIndex());
}

void Configuration::on_countryComboBox_currentIndexChanged(int index)
{
    ui->indoorComboBox->setVisible(index == FirstGenJapanIndex);
}

void Configuration::on_warningLabel_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    emit openAboutDialog();
}
