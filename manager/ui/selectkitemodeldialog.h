#pragma once

#include <QDialog>

namespace Ui {
class SelectKiteModelDialog;
}

// Lets the operator say which model is connected when the device cannot
// (a first-generation unit reached through its radio, or a controller
// waiting in its bootloader).  Choices map onto the main window's model list.
class SelectKiteModelDialog : public QDialog
{
    Q_OBJECT
public:
    explicit SelectKiteModelDialog(QWidget *parent = nullptr);
    ~SelectKiteModelDialog() override;

    // Model list index of the current family and side, 22 ("Other") when
    // the choice is incomplete.
    int selectedModelIndex() const;
    // Preselect family and side for a model list index.
    void setModelIndex(int index);

    // Family texts and, per family, its side entries in list order.
    static QStringList familyTexts();
    static QStringList sideTexts(int family);

public slots:
    void on_origKiteComboBox_activated(int index);
    void on_origKiteRxTxComboBox_activated(int index);
    void on_applyButton_clicked();
    void on_closeButton_clicked();

private:
    void setSideListVisible(bool visible);

    Ui::SelectKiteModelDialog *ui;
};
