#include "osdnamedialog.h"

osdnamedialog::osdnamedialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("OSD Name Selection"));
}
