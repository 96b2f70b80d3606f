#pragma once

#include <QDialog>

namespace Ui {
class highqualitymodedialog;
}

// High quality mode of a transmitter's radio: off or on.
class highqualitymodedialog : public QDialog
{
    Q_OBJECT
public:
    explicit highqualitymodedialog(QWidget *parent = nullptr);
    ~highqualitymodedialog() override;

    // A value without an item opens the list empty; OK waits for a choice.
    void setHighQualityMode(quint8 mode);
    bool highQualityMode() const;

private:
    Ui::highqualitymodedialog *ui;
};
