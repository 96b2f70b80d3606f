#pragma once

#include <QByteArray>
#include <QDialog>
#include <QList>
#include <QVector>

#include "channeltables.h"

class QCheckBox;
class QTableWidgetItem;

namespace Ui {
class ConfigFreqChannelsDialog;
}

// The operator's choice of 5 GHz channels: one check box per channel of the
// device's region.  Devices store the channels that are switched off, so
// the dialog loads and produces that list in the device's own encoding.
class ConfigFreqChannelsDialog : public QDialog
{
    Q_OBJECT
public:
    // The most first-generation channels a device can switch off (28 bytes).
    static constexpr int FirstGenMaxDisabled = ::FirstGenMaxDisabled;
    static constexpr int ListSize = ChannelListSize;

    explicit ConfigFreqChannelsDialog(QWidget *parent = nullptr);
    ~ConfigFreqChannelsDialog() override;

    // First generation: 28 bytes of (lower, upper) half-channel pairs.
    void loadFirstGenChannels(const QByteArray &list, int region);
    // Second generation: `count` bytes of 20 MHz units.  Bandwidth 0 opens
    // the 40 MHz view; the 20 MHz view is only offered (and only opened)
    // when `offer20MHz` is set.
    void loadApiChannels(const QByteArray &list, int count, int region, int bandwidth, bool offer20MHz);
    // Rows of the current view from the list as loaded.
    void rebuildApiTable();

    // The switched-off channels as the rows show them: 52 bytes each.
    void firstGenDisabledList(QByteArray *out) const;
    void apiDisabledList(QByteArray *out, int *countOut, bool encode20MHz) const;

    bool is20MHzSelected() const { return m_bandwidthView == 1; }
    // The bandwidth byte that goes with apiDisabledList of the current view.
    quint8 selectedBandwidth() const { return quint8(m_bandwidthView); }

public slots:
    void on_Band40MHzRadioButton_clicked();
    void on_Band20MHzRadioButton_clicked();
    void checkBoxStateChanged(int state);
    void on_selectButton_clicked();
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    void clearRows();
    void addRow(const QString &label, bool checked);
    void showNotes();
    void showRows(const QVector<ChannelRow> &rows);
    // The rows with the boxes' states.
    QVector<ChannelRow> checkedRows() const;

    Ui::ConfigFreqChannelsDialog *ui;

    bool m_firstGeneration = false;
    int m_firstGenRegion = 0;
    int m_apiRegion = 0;
    int m_bandwidthView = 0;  // 0: 40 MHz, 1: 20 MHz
    QByteArray m_loadedList;  // 52 bytes
    quint8 m_loadedCount = 0;

    // The table the rows come from, and the rows as loaded.
    QVector<ChannelEntry> m_table;
    QVector<ChannelRow> m_rows;
    QList<QTableWidgetItem *> m_rowLabels;
    QList<QCheckBox *> m_rowBoxes;
    quint8 m_checkedRows = 0;
};
