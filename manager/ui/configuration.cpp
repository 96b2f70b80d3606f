#include "configuration.h"

Configuration::Configuration(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Region Selection"));
}
