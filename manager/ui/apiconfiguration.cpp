#include "apiconfiguration.h"
#include "ui_apiconfiguration.h"

#include "dialogrules.h"

namespace {
// Region code of each list item, in list order.
const int Codes[] = {10, 13, 14, 15, 20, 21, 16, 17, 18, 19};
const int ItemCount = int(sizeof(Codes) / sizeof(Codes[0]));
}  // namespace

apiconfiguration::apiconfiguration(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::apiconfiguration)
{
    ui->setupUi(this);
    acceptOnlyWithSelection(ui->apiCountryComboBox, ui->applyButton);
}

apiconfiguration::~apiconfiguration()
{
    delete ui;
}

void apiconfiguration::setRegionCode(int code)
{
    int index = -1;
    for (int i = 0; i < ItemCount; ++i)
        if (Codes[i] == code)
            index = i;
    ui->apiCountryComboBox->setCurrentIndex(index);
}

int apiconfiguration::regionCode() const
{
    const int index = ui->apiCountryComboBox->currentIndex();
    return index >= 0 && index < ItemCount ? Codes[index] : -1;
}

void apiconfiguration::on_warningLabel_linkActivated(const QString &link)
{
    Q_UNUSED(link);
    emit openAboutDialog();
}
