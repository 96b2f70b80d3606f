/*
 * Turns a choice made in two steps, family and then side, into one index of a flat model list, and
 * back. Both directions use the same table: an index is the family's first index plus the position
 * of the side. Choosing a family refills the side list, so the family has to be set before the
 * side.
 */
#include "selectkitemodeldialog.h"
#include "ui_selectkitemodeldialog.h"

#include <QIcon>

namespace {

struct Family {
    const char *text;
    int firstListIndex;  // model list index of the family's first side entry
    QStringList sides;
};

const QVector<Family> &families()
{
    // The ranges join without gaps: Cirrus-X starts at 4 with three sides, so Nimbus starts at 7.
    // Adding a side moves the first index of each later family and OtherListIndex.
    static const QVector<Family> table = {
        {"Cirrus", 0, {"HDMI TX", "HDMI RX"}},
        {"Cirrus+", 2, {"HDMI TX", "HDMI RX"}},
        {"Cirrus-X", 4, {"HDMI TX", "SDI TX", "SDI RX"}},
        {"Nimbus", 7, {"HDMI TX", "SDI TX", "SDI RX"}},
        {"Ember", 10, {"HDMI RX", "SDI RX"}},
        {"Lark", 12, {"HDMI TX", "HDMI RX", "SDI RX"}},
        {"Opal", 15, {"HDMI TX", "HDMI RX", "SDI TX", "SDI RX"}},
        {"Nimbus2", 19, {"HDMI/SDI TX", "SDI TX", "SDI RX"}},
    };
    return table;
}

// One past the last table entry: Nimbus2 covers 19 to 21.
const int OtherListIndex = 22;

}  // namespace

SelectKiteModelDialog::SelectKiteModelDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::SelectKiteModelDialog)
{
    ui->setupUi(this);  // also connects the on_<object>_<signal> slots
    ui->origKiteComboBox->setCurrentIndex(0);
    ui->origKiteRxTxComboBox->setCurrentIndex(0);
    // Matches no family, so the side list is emptied; this also makes it visible, which is why it
    // is hidden last.
    setModelIndex(-1);
    ui->origKiteComboBox->setCurrentIndex(-1);
    setSideListVisible(false);
}

SelectKiteModelDialog::~SelectKiteModelDialog()
{
    delete ui;
}

QStringList SelectKiteModelDialog::familyTexts()
{
    QStringList texts;
    for (const Family &f : families())
        texts << QString::fromLatin1(f.text);
    return texts;
}

QStringList SelectKiteModelDialog::sideTexts(int family)
{
    if (family < 0 || family >= families().size())
        return {};
    return families().at(family).sides;
}

void SelectKiteModelDialog::setSideListVisible(bool visible)
{
    ui->modelTypeLabel->setVisible(visible);
    ui->origKiteRxTxComboBox->setVisible(visible);
    ui->warningUpgradableLabel->setVisible(visible);
}

void SelectKiteModelDialog::on_origKiteComboBox_activated(int index)
{
    ui->origKiteRxTxComboBox->clear();
    for (const QString &side : sideTexts(index))
        ui->origKiteRxTxComboBox->addItem(QIcon(), side);
    setSideListVisible(true);
}

void SelectKiteModelDialog::on_origKiteRxTxComboBox_activated(int index)
{
    Q_UNUSED(index);
}

void SelectKiteModelDialog::on_applyButton_clicked()
{
    accept();
}

void SelectKiteModelDialog::on_closeButton_clicked()
{
    reject();
}

int SelectKiteModelDialog::selectedModelIndex() const
{
    const int f = ui->origKiteComboBox->currentIndex();
    const int s = ui->origKiteRxTxComboBox->currentIndex();
    // An incomplete choice is answered before the table is read. With both set, Ember (10) and its
    // second side give 11.
    if (f < 0 || f >= families().size() || s < 0 || s >= families().at(f).sides.size())
        return OtherListIndex;
    return families().at(f).firstListIndex + s;
}

void SelectKiteModelDialog::setModelIndex(int index)
{
    for (int f = 0; f < families().size(); ++f) {
        const Family &family = families().at(f);
        if (index >= family.firstListIndex && index < family.firstListIndex + family.sides.size()) {
            ui->origKiteComboBox->setCurrentIndex(f);
            // Setting the index from code does not emit activated(), so the slot is called
            // directly. It clears the side list and must run before the side is set. Index 16
            // selects Opal (15) and side 1.
            on_origKiteComboBox_activated(f);
            ui->origKiteRxTxComboBox->setCurrentIndex(index - family.firstListIndex);
            return;
        }
    }
    ui->origKiteComboBox->setCurrentIndex(-1);
    on_origKiteComboBox_activated(-1);
}
