#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class apiconfiguration : public QDialog
{
    Q_OBJECT
public:
    explicit apiconfiguration(QWidget *parent = nullptr);
};
