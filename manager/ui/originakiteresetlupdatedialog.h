#pragma once

#include <QDialog>

namespace Ui {
class OriginaKiteResetlUpdateDialog;
}

// Tells the operator to restart the device into its bootloader with the
// reset button.  Leaving the dialog in any way (its button, the window's
// close button, Escape) cancels the upgrade; hide() it when the bootloader
// has appeared.
class OriginaKiteResetlUpdateDialog : public QDialog
{
    Q_OBJECT
public:
    explicit OriginaKiteResetlUpdateDialog(QWidget *parent = nullptr);
    ~OriginaKiteResetlUpdateDialog() override;

    // Only the 2K transmitter's picture.
    void showSdi2kTxPicture();

public slots:
    void on_closeButton_clicked();
    void reject() override;

signals:
    void cancelUpgrade();

private:
    Ui::OriginaKiteResetlUpdateDialog *ui;
};
