#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class osdnamedialog : public QDialog
{
    Q_OBJECT
public:
    explicit osdnamedialog(QWidget *parent = nullptr);
};
