#pragma once

#include <QDialog>

namespace Ui {
class apiconfiguration;
}

// Region of a second-generation radio, one item per regulatory area.
class apiconfiguration : public QDialog
{
    Q_OBJECT
public:
    explicit apiconfiguration(QWidget *parent = nullptr);
    ~apiconfiguration() override;

    // A code without an item opens the list with nothing selected; OK is
    // refused until the operator picks a region.
    void setRegionCode(int code);
    int regionCode() const;  // -1 with nothing selected

signals:
    void openAboutDialog();

public slots:
    void on_warningLabel_linkActivated(const QString &link);

private:
    Ui::apiconfiguration *ui;
};
