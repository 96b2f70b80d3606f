#pragma once

#include <QDialog>

// Reset instructions shown while the controller bootloader is awaited; the
// pictures and texts come with the upgrade work.
class OriginaKiteResetlUpdateDialog : public QDialog
{
    Q_OBJECT
public:
    explicit OriginaKiteResetlUpdateDialog(QWidget *parent = nullptr);

    void showSdi2kTxPicture() {}

signals:
    void cancelUpgrade();
};
