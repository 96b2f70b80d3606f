#include "highqualitymodedialog.h"

highqualitymodedialog::highqualitymodedialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Form"));
}
