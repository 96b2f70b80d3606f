#pragma once

#include "settingrules.h"

#include <QByteArray>
#include <QDialog>
#include <QString>

namespace Ui {
class osdnamedialog;
}

// The transmitter's on-screen name, as the receiver shows it.  The device
// keeps it in a 10-byte field: UTF-8, zero-padded, no terminator when full.
class osdnamedialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int FieldSize = TxNameFieldSize;

    explicit osdnamedialog(QWidget *parent = nullptr);
    ~osdnamedialog() override;

    void setOsdName(const QString &name);
    // The name as the 10-byte field.
    QByteArray osdName() const;

    // The text of a device's field: up to its first zero byte.
    static QString nameFromField(const QByteArray &field);
    // A name as the field: cut on a character boundary, zero-padded.
    static QByteArray fieldFromName(const QString &name);

private:
    Ui::osdnamedialog *ui;
};
