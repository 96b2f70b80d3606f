#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class FanControlDialog : public QDialog
{
    Q_OBJECT
public:
    explicit FanControlDialog(QWidget *parent = nullptr);
};
