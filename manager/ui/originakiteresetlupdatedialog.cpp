/*
 * Shows a dialog whose close button, Escape and window frame all end in reject(), which announces
 * the cancellation; a plain hide() closes it without that signal.
 */
#include "originakiteresetlupdatedialog.h"
#include "ui_originakiteresetlupdatedialog.h"

OriginaKiteResetlUpdateDialog::OriginaKiteResetlUpdateDialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::OriginaKiteResetlUpdateDialog)
{
    ui->setupUi(this);
    ui->sdi2ktxLabel->hide();
}

OriginaKiteResetlUpdateDialog::~OriginaKiteResetlUpdateDialog()
{
    delete ui;
}

void OriginaKiteResetlUpdateDialog::showSdi2kTxPicture()
{
    ui->sdi300rxLabel->hide();
    ui->sdi300txLabel->hide();
    ui->sdi2ktxLabel->show();
}

void OriginaKiteResetlUpdateDialog::on_closeButton_clicked()
{
    reject();
}

// The window's close button and Escape both end up here.
void OriginaKiteResetlUpdateDialog::reject()
{
    // Comes before the base call, so directly connected receivers run while the dialog is still
    // open.
    emit cancelUpgrade();
    QDialog::reject();
}
