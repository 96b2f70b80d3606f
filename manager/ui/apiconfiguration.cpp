/*
 * Lets the operator pick a radio region; apiRegionIndex and apiRegionCode translate between list
 * row and code, so both depend on the order of apiRegionNames().
 */
#include "apiconfiguration.h"
#include "ui_apiconfiguration.h"

#include "dialogrules.h"
#include "settingrules.h"

apiconfiguration::apiconfiguration(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::apiconfiguration)
{
    ui->setupUi(this);
    ui->apiCountryComboBox->addItems(apiRegionNames());
    acceptOnlyWithSelection(ui->apiCountryComboBox, ui->applyButton);
}

apiconfiguration::~apiconfiguration()
{
    delete ui;
}

void apiconfiguration::setRegionCode(int code)
{
    ui->apiCountryComboBox->setCurrentIndex(apiRegionIndex(code));
}

int apiconfiguration::regionCode() const
{
    return apiRegionCode(ui->apiCountryComboBox->currentIndex());
}

// setupUi connects this slot by its name, so renaming it breaks the link without a compile error.
void apiconfiguration::on_warningLabel_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    emit openAboutDialog();
}
