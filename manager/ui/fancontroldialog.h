#pragma once

#include <QDialog>

namespace Ui {
class FanControlDialog;
}

// Fan operation mode: the list index is the mode byte.
class FanControlDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FanControlDialog(QWidget *parent = nullptr);
    ~FanControlDialog() override;

    // A mode without an item opens the list empty; OK waits for a choice.
    void setFanMode(quint8 mode);
    int fanMode() const;

private:
    Ui::FanControlDialog *ui;
};
