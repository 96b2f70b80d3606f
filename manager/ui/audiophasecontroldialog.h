#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class AudioPhaseControlDialog : public QDialog
{
    Q_OBJECT
public:
    explicit AudioPhaseControlDialog(QWidget *parent = nullptr);
};
