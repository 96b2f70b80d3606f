#pragma once

#include <QProgressDialog>

class QProgressBar;

// The busy indicator of one operation. Each operation of the window (the
// online check, the device requests, an upgrade) owns one, so that the end
// of one operation never hides or rewires the dialog of another.
class BusyDialog : public QProgressDialog
{
    Q_OBJECT
public:
    // Title bar without buttons: the operation ends it, not the operator.
    static constexpr Qt::WindowFlags TitleOnly = Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint;

    // Window-modal over `parent`, hidden until an operation shows it.
    BusyDialog(QWidget *parent, const QString &objectName);

    // The dialog's own bar, which the operations drive directly: a modal
    // dialog's setValue runs the event loop and could deliver a completion
    // from inside the caller.
    QProgressBar *bar() const { return m_bar; }

    // Indeterminate, without a cancel button.
    void showBusy(const QString &title, const QString &label, Qt::WindowFlags flags = TitleOnly);
    // The bar at `value` of 0..100 with `format` as its text.
    void setPercent(int value, const QString &format);

protected:
    // Escape never takes the dialog away while its operation runs: with a
    // cancel button it is that button (Qt's shortcut), without one it does
    // nothing.
    void keyPressEvent(QKeyEvent *event) override;

private:
    QProgressBar *m_bar;  // owned by the dialog once installed
};
