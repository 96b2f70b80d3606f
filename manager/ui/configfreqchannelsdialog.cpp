/*
 * Turns a device's list of switched-off channels into check box rows, and the rows back into a
 * 52-byte list. A load call sets the generation, keeps a padded copy of the list, fetches the
 * region's table and leaves the listed channels unchecked; m_rowEntries ties each row to its table
 * entry, from which the export methods encode the unchecked rows. Box changes run
 * checkBoxStateChanged, which sets the warnings and the apply button. Both generations share the
 * table and the row lists, so an export must match the load before it.
 */
#include "configfreqchannelsdialog.h"
#include "ui_configfreqchannelsdialog.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidgetItem>

namespace {

const QString EnableAll = QStringLiteral("Enable All");
const QString DisableAll = QStringLiteral("Disable All");

// The bounds test lets callers read entry i + 1; a pair start in the last entry doesn't count as a
// pair.
bool hasPair(const QVector<ChannelEntry> &table, int i)
{
    return table.at(i).pairStart == 1 && i + 1 < table.size();
}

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

// The pointer lists are emptied along with the table, because setRowCount(0) makes the table
// dispose of the items and cell widgets they point to.
void ConfigFreqChannelsDialog::clearRows()
{
    m_rowLabels.clear();
    m_rowBoxes.clear();
    m_rowEntries.clear();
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
    // A longer list is cut and a shorter one padded with zeros, so the fixed offsets below stay in
    // range: the last of the 14 pairs reads bytes 26 and 27.
    m_loadedList = list.left(ListSize).leftJustified(ListSize, '\0');
    m_loadedCount = 28;
    ui->BandGroupBox->hide();
    m_firstGenRegion = region;
    m_bandwidthView = 0;

    m_table = firstGenChannelTable(region);
    QVector<bool> enabled(m_table.size(), true);
    for (int pair = 0; pair < FirstGenMaxDisabled; ++pair) {
        // A pair whose centre is not in the region's table, such as unused padding, switches
        // nothing off.
        const int centre = firstGenCentre(quint8(m_loadedList.at(2 * pair)), quint8(m_loadedList.at(2 * pair + 1)));
        for (int i = 0; i < m_table.size(); ++i) {
            if (m_table.at(i).frequency == centre) {
                enabled[i] = false;
                break;
            }
        }
    }
    showNotes();
    for (int i = 0; i < m_table.size(); ++i) {
        m_rowEntries.append(i);
        addRow(channelLabel(m_table.at(i).frequency, m_table.at(i).bandClass), enabled.at(i));
    }
    // Called directly because the boxes were connected after their state was set, and a region
    // without channels has no box to send a signal.
    checkBoxStateChanged(0);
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

// Starts from the list as loaded, so switching the view drops box changes made since then.
void ConfigFreqChannelsDialog::rebuildApiTable()
{
    clearRows();
    m_table = apiChannelTable(m_apiRegion);
    QVector<bool> enabled(m_table.size(), true);
    // The offset + 1 test ignores an odd last byte: a count of 5 reads units at offsets 0 and 2
    // only.
    for (int offset = 0; offset + 1 < m_loadedCount; offset += 2) {
        const int value = apiUnitFrequencyTimesTen(m_loadedList, offset);
        for (int i = 0; i < m_table.size(); ++i) {
            // Units hold tenths of a MHz, so 5180 MHz matches the value 51800.
            if (m_table.at(i).frequency * 10 == value) {
                enabled[i] = false;
                break;
            }
        }
    }

    if (m_bandwidthView == 0 && !m_table.isEmpty()) {
        // At least one 40 MHz channel is always offered as enabled.
        bool anyPairEnabled = false;
        for (int i = 0; i < m_table.size(); ++i)
            anyPairEnabled = anyPairEnabled || (m_table.at(i).pairStart == 1 && enabled.at(i));
        // Both halves of the first complete pair are switched on, since a 40 MHz row is checked
        // only when both its entries are enabled.
        if (!anyPairEnabled) {
            for (int i = 0; i < m_table.size(); ++i) {
                if (hasPair(m_table, i)) {
                    enabled[i] = true;
                    enabled[i + 1] = true;
                    break;
                }
            }
        }
    }

    showNotes();
    for (int i = 0; i < m_table.size(); ++i) {
        const ChannelEntry &e = m_table.at(i);
        if (m_bandwidthView == 1) {
            m_rowEntries.append(i);
            addRow(channelLabel(e.frequency, e.bandClass), enabled.at(i));
        } else if (hasPair(m_table, i)) {
            m_rowEntries.append(i);
            // The centre lies 10 MHz above the first half: entries 5180 and 5200 give the row
            // "5190 MHz". One disabled half is enough to uncheck it.
            addRow(channelLabel(e.frequency + 10, e.bandClass), enabled.at(i) && enabled.at(i + 1));
        }
    }
    checkBoxStateChanged(0);
}

// Each unchecked row adds two bytes in table order and zeros fill the rest. The apply button
// allows at most 14 unchecked rows, which take 28 bytes; the loop's own limit is the 52-byte
// buffer.
void ConfigFreqChannelsDialog::firstGenDisabledList(QByteArray *out) const
{
    QByteArray list;
    for (int row = 0; row < m_rowBoxes.size() && list.size() <= ListSize - 1; ++row) {
        if (m_rowBoxes.at(row)->isChecked())
            continue;
        const int centre = m_table.at(m_rowEntries.at(row)).frequency;
        list.append(char(firstGenLowerByte(centre)));
        list.append(char(firstGenUpperByte(centre)));
    }
    *out = list.leftJustified(ListSize, '\0', true);
}

// encode20MHz has to match the view the rows were built for, because a 40 MHz row stores only its
// pair's first entry. countOut may be null; it receives the bytes used before padding, so two
// unchecked 40 MHz rows give 8.
void ConfigFreqChannelsDialog::apiDisabledList(QByteArray *out, int *countOut, bool encode20MHz) const
{
    QByteArray list;
    for (int row = 0; row < m_rowBoxes.size() && list.size() <= ListSize - 1; ++row) {
        if (m_rowBoxes.at(row)->isChecked())
            continue;
        // A pair needs four bytes and is added whole or not at all; 13 pairs fill the 52 bytes
        // exactly.
        const int entry = m_rowEntries.at(row);
        if (encode20MHz) {
            appendApiUnit(&list, m_table.at(entry).frequency);
        } else if (hasPair(m_table, entry) && list.size() + 4 <= ListSize) {
            appendApiUnit(&list, m_table.at(entry).frequency);
            appendApiUnit(&list, m_table.at(entry + 1).frequency);
        }
    }
    if (countOut)
        *countOut = list.size();
    *out = list.leftJustified(ListSize, '\0', true);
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

// Recounts all boxes instead of using state, which is why the loaders can call it with any value.
void ConfigFreqChannelsDialog::checkBoxStateChanged(int state)
{
    Q_UNUSED(state);
    int checked = 0;
    for (const QCheckBox *box : qAsConst(m_rowBoxes))
        checked += box->isChecked() ? 1 : 0;
    m_checkedRows = quint8(checked);
    const int unchecked = m_rowBoxes.size() - checked;
    // A first-generation device keeps 14 switched-off channels; more would
    // be dropped on the way and the device would not do what the rows show.
    const bool overLimit = m_firstGeneration && unchecked > FirstGenMaxDisabled;
    // A region without channels is the region's problem, not the boxes'.
    const bool noChannels = m_rowBoxes.isEmpty();
    ui->noChannelsLabel->setVisible(noChannels);
    ui->warningStatusLabel->setVisible(checked == 0 && !noChannels);
    ui->disabledLimitLabel->setVisible(overLimit);
    // With no rows the count is 0 as well, so an empty region can't be applied either.
    ui->applyButton->setEnabled(checked != 0 && !overLimit);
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
