#include "apiconfiguration.h"

apiconfiguration::apiconfiguration(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Form"));
}
