#pragma once

#include <QDialog>

namespace Ui {
class Configuration;
}

// Region of a first-generation radio: a country, and for Japan indoors or
// outdoors.
class Configuration : public QDialog
{
    Q_OBJECT
public:
    explicit Configuration(QWidget *parent = nullptr);
    ~Configuration() override;

    // Codes 4 (USA), 3 (Europe), 2 and 7 (Japan indoors, outdoors); any
    // other code leaves the choice as it was.
    void setRegionCode(int code);
    // -1 when the choice maps to no code.
    int regionCode() const;

signals:
    void openAboutDialog();

public slots:
    void on_countryComboBox_currentIndexChanged(int index);
    void on_warningLabel_linkActivated(const QString &link);

private:
    Ui::Configuration *ui;
};
