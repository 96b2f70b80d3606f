#pragma once

#include <QDialog>

// Settings dialog shell; its widgets and behaviour come with the settings work.
class highqualitymodedialog : public QDialog
{
    Q_OBJECT
public:
    explicit highqualitymodedialog(QWidget *parent = nullptr);
};
