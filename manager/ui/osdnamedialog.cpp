/*
 * Converts a name between editable text and the device's fixed-size byte field, with two static
 * functions that also work without a dialog. The validator limits typing, and fieldFromName()
 * applies the same limit again to whatever text it is given.
 */
#include "osdnamedialog.h"
#include "ui_osdnamedialog.h"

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
        // Counts UTF-8 bytes, not characters: ten ASCII letters fit, but only five letters of two
        // bytes each.
        return input.toUtf8().size() <= osdnamedialog::FieldSize ? Acceptable : Invalid;
    }
};

}  // namespace

osdnamedialog::osdnamedialog(QWidget *parent)
    : QDialog(parent)
    , ui(new Ui::osdnamedialog)
{
    ui->setupUi(this);
    // The line edit is the validator's parent and so deletes it.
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
    const QByteArray bytes = field.left(FieldSize);
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

QByteArray osdnamedialog::fieldFromName(const QString &name)
{
    QByteArray field;
    for (int i = 0; i < name.size();) {
        // Whole characters only: a surrogate pair is one character.
        const int length = (name.at(i).isHighSurrogate() && i + 1 < name.size()) ? 2 : 1;
        const QByteArray bytes = name.mid(i, length).toUtf8();
        // Nine ASCII letters and a two-byte letter would make 11 bytes, so the last letter is
        // dropped whole and one zero byte fills the field.
        if (field.size() + bytes.size() > FieldSize)
            break;
        field += bytes;
        i += length;
    }
    return field.leftJustified(FieldSize, '\0');
}
