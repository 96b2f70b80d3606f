/*
 * Edits a name that must fit a field measured in bytes, checking the encoded size during typing
 * and leaving the conversion both ways to txNameFromField() and txNameField().
 */
#include "osdnamedialog.h"
#include "ui_osdnamedialog.h"

#include "settingrules.h"

#include <QValidator>

namespace {

// Typing stops where the name would no longer fit the field, so the device
// gets what the operator sees.
class FieldSizeValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString &input, int &) const override
    {
        // Counts UTF-8 bytes, not characters: in 10 bytes, five two-byte letters such as "é" fit
        // and a sixth is refused.
        return input.toUtf8().size() <= TxNameFieldSize ? Acceptable : Invalid;
    }
};

}  // namespace

osdnamedialog::osdnamedialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::osdnamedialog)
{
    ui->setupUi(this);
    ui->TxOsdNameLineEdit->setMaxLength(TxNameMaxCharacters);
    // The line edit is the validator's parent and deletes it.
    ui->TxOsdNameLineEdit->setValidator(new FieldSizeValidator(ui->TxOsdNameLineEdit));
}

osdnamedialog::~osdnamedialog()
{
    delete ui;
}

void osdnamedialog::setOsdName(const QString &name)
{
    ui->TxOsdNameLineEdit->setText(name);
}

QByteArray osdnamedialog::osdName() const
{
    return fieldFromName(ui->TxOsdNameLineEdit->text());
}

QString osdnamedialog::nameFromField(const QByteArray &field)
{
    return txNameFromField(field);
}

QByteArray osdnamedialog::fieldFromName(const QString &name)
{
    return txNameField(name);
}
