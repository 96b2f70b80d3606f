#include "busydialog.h"

#include <QKeyEvent>
#include <QProgressBar>

BusyDialog::BusyDialog(QWidget *parent, const QString &objectName)
    : QProgressDialog(QString(), QStringLiteral("Cancel"), 0, 100, parent), m_bar(new QProgressBar(this))
{
    setObjectName(objectName);
    // A progress dialog shows itself on its own after a while unless reset.
    reset();
    hide();
    setMinimumWidth(420);
    setAutoClose(false);
    setAutoReset(false);
    setWindowModality(Qt::WindowModal);
    setBar(m_bar);
    setMinimumDuration(0);
    reset();
}

void BusyDialog::showBusy(const QString &title, const QString &label, Qt::WindowFlags flags)
{
    setWindowFlags(flags);
    setWindowTitle(title);
    setLabelText(label);
    setCancelButton(nullptr);
    m_bar->setValue(0);
    m_bar->setMaximum(0);
    m_bar->setMinimum(0);
    m_bar->setTextVisible(false);
    reset();
    show();
}

void BusyDialog::setPercent(int value, const QString &format)
{
    m_bar->setRange(0, 100);
    m_bar->setTextVisible(true);
    m_bar->setValue(value);
    m_bar->setFormat(format);
}

void BusyDialog::keyPressEvent(QKeyEvent *event)
{
    // A cancel button brings its own Escape shortcut; what reaches here
    // would only reject the dialog and hide it under a running operation.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QProgressDialog::keyPressEvent(event);
}
