#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class ConfigFreqChannelsDialog : public QDialog
{
    Q_OBJECT
public:
    explicit ConfigFreqChannelsDialog(QWidget *parent = nullptr);
};
