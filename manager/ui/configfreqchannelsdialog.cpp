#include "configfreqchannelsdialog.h"
#include "ui_configfreqchannelsdialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidgetItem>

namespace {

const QString EnableAll = QStringLiteral("Enable All");
const QString DisableAll = QStringLiteral("Disable All");

}  // namespace

ConfigFreqChannelsDialog::ConfigFreqChannelsDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::ConfigFreqChannelsDialog)
    , m_loadedList(ListSize, '\0')
{
    ui->setupUi(this);
    QHeaderView *header = ui->FreqTable->horizontalHeader();
    header->setFixedHeight(28);
    header->setSectionResizeMode(QHeaderView::Fixed);
    ui->FreqTable->setColumnWidth(0, 200);
    QHeaderView *rows = ui->FreqTable->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setMinimumSectionSize(24);
    rows->setDefaultSectionSize(24);
    ui->warningStatusLabel->hide();
    ui->disabledLimitLabel->hide();
    ui->noChannelsLabel->hide();
    ui->BandGroupBox->hide();
}

ConfigFreqChannelsDialog::~ConfigFreqChannelsDialog()
{
    delete ui;
}

void ConfigFreqChannelsDialog::clearRows()
{
    m_rowLabels.clear();
    m_rowBoxes.clear();
    m_rows.clear();
    ui->FreqTable->setRowCount(0);
}

void ConfigFreqChannelsDialog::addRow(const QString &label, bool checked)
{
    const int row = ui->FreqTable->rowCount();
    ui->FreqTable->insertRow(row);
    auto *item = new QTableWidgetItem(label);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    ui->FreqTable->setItem(row, 0, item);

    auto *cell = new QWidget;
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    auto *box = new QCheckBox(cell);
    // Set before the connect below, so filling the table triggers no recount; the loaders run
    // checkBoxStateChanged once when all rows are in.
    box->setChecked(checked);
    box->setEnabled(true);
    layout->addWidget(box);
    ui->FreqTable->setCellWidget(row, 1, cell);
    connect(box, &QCheckBox::stateChanged, this, &ConfigFreqChannelsDialog::checkBoxStateChanged);

    m_rowLabels.append(item);
    m_rowBoxes.append(box);
}

void ConfigFreqChannelsDialog::showNotes()
{
    ui->unicastMulticastWarningLabel->show();
    ui->broadcastWarningLabel->hide();
}

void ConfigFreqChannelsDialog::loadFirstGenChannels(const QByteArray &list, int region)
{
    m_firstGeneration = true;
    clearRows();
    m_loadedList = list.left(ListSize).leftJustified(ListSize, '\0');
    m_loadedCount = 28;
    ui->BandGroupBox->hide();
    m_firstGenRegion = region;
    m_bandwidthView = 0;

    m_table = firstGenChannelTable(region);
    showRows(firstGenChannelRows(m_table, m_loadedList));
}

void ConfigFreqChannelsDialog::loadApiChannels(const QByteArray &list, int count, int region, int bandwidth,
                                              bool offer20MHz)
{
    m_firstGeneration = false;
    m_loadedList = list.left(ListSize).leftJustified(ListSize, '\0');
    // Bounded to 0..52, so the count fits the byte and never runs past the padded list.
    m_loadedCount = quint8(qBound(0, count, ListSize));
    m_apiRegion = region;
    // A view the operator cannot switch back from is never opened.
    m_bandwidthView = (bandwidth != 0 && offer20MHz) ? 1 : 0;
    ui->BandGroupBox->show();
    // setChecked doesn't emit clicked, so the radio button slots stay quiet here and the rows are
    // built once, by the call at the end.
    ui->Band40MHzRadioButton->setChecked(m_bandwidthView == 0);
    ui->Band20MHzRadioButton->setChecked(m_bandwidthView == 1);
    ui->Band20MHzRadioButton->setVisible(offer20MHz);
    rebuildApiTable();
}

void ConfigFreqChannelsDialog::rebuildApiTable()
{
    clearRows();
    m_table = apiChannelTable(m_apiRegion);
    showRows(apiChannelRows(m_table, m_loadedList, m_loadedCount, m_bandwidthView == 1));
}

void ConfigFreqChannelsDialog::showRows(const QVector<ChannelRow> &rows)
{
    m_rows = rows;
    showNotes();
    for (const ChannelRow &row : rows) {
        addRow(channelLabel(row.frequency, row.bandClass), row.enabled);
    }
    checkBoxStateChanged(0);
}

QVector<ChannelRow> ConfigFreqChannelsDialog::checkedRows() const
{
    QVector<ChannelRow> rows = m_rows;
    for (int i = 0; i < rows.size() && i < m_rowBoxes.size(); ++i)
        rows[i].enabled = m_rowBoxes.at(i)->isChecked();
    return rows;
}

void ConfigFreqChannelsDialog::firstGenDisabledList(QByteArray *out) const
{
    *out = ::firstGenDisabledList(m_table, checkedRows());
}

void ConfigFreqChannelsDialog::apiDisabledList(QByteArray *out, int *countOut, bool encode20MHz) const
{
    *out = ::apiDisabledList(m_table, checkedRows(), encode20MHz, countOut);
}

// setupUi connects this slot by its name, so the slot and the button have to be renamed together.
void ConfigFreqChannelsDialog::on_Band40MHzRadioButton_clicked()
{
    m_bandwidthView = 0;
    rebuildApiTable();
}

void ConfigFreqChannelsDialog::on_Band20MHzRadioButton_clicked()
{
    m_bandwidthView = 1;
    rebuildApiTable();
}

void ConfigFreqChannelsDialog::checkBoxStateChanged(int state)
{
    Q_UNUSED(state);
    const QVector<ChannelRow> rows = checkedRows();
    int checked = 0;
    for (const ChannelRow &row : rows)
        checked += row.enabled ? 1 : 0;
    m_checkedRows = quint8(checked);
    const ChannelChoice choice = channelChoice(rows, m_firstGeneration);
    // A region without channels is the region's problem, not the boxes'.
    ui->noChannelsLabel->setVisible(choice == ChannelChoice::NoChannels);
    ui->warningStatusLabel->setVisible(choice == ChannelChoice::NoneEnabled);
    ui->disabledLimitLabel->setVisible(choice == ChannelChoice::TooManyDisabled);
    ui->applyButton->setEnabled(choice == ChannelChoice::Ok);
}

// The caption is the state: a click does what the text says and then offers the opposite. Boxes
// that change run checkBoxStateChanged, so the warnings follow along.
void ConfigFreqChannelsDialog::on_selectButton_clicked()
{
    const bool enable = ui->selectButton->text() == EnableAll;
    for (QCheckBox *box : qAsConst(m_rowBoxes))
        box->setChecked(enable);
    ui->selectButton->setText(enable ? DisableAll : EnableAll);
}

void ConfigFreqChannelsDialog::on_applyButton_clicked()
{
    accept();
}

void ConfigFreqChannelsDialog::on_closeButton_clicked()
{
    reject();
}
