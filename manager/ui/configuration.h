#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class Configuration : public QDialog
{
    Q_OBJECT
public:
    explicit Configuration(QWidget *parent = nullptr);
};
