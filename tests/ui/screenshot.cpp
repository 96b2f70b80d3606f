// Grabs the main window with an emulated LARK HDMI RX connected and writes
// it as a PNG: kite_ui_screenshot OUTPUT.png
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTabWidget>
#include <QTextStream>

#include "api_device.h"
#include "kemu.h"
#include "modelcatalogue.h"
#include "updatesdialog.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        QTextStream(stderr) << "usage: kite_ui_screenshot OUTPUT.png\n";
        return 2;
    }
    QApplication::setFont(QFont(QStringLiteral("Liberation Sans")));
    kemu::reset();
    kemu::plug(kemu::makeApiDevice(123200417, 2));

    int rc = 1;
    {
        updatesdialog window(nullptr);
        window.show();
        auto *status = window.findChild<QLabel *>(QStringLiteral("connectionStatusLabel"));
        auto *model = window.findChild<QLabel *>(QStringLiteral("deviceTypeLabel"));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000
               && !(status->text().contains(QLatin1String("Connected")) && model->text() == modelDisplayName(1232)))
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (model->text() == modelDisplayName(1232)) {
            auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("kiteOptionsTabs"));
            for (int i = 0; i < tabs->count(); ++i)
                if (tabs->tabText(i) == QLatin1String("Status"))
                    tabs->setCurrentIndex(i);
            QApplication::processEvents();
            rc = window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        } else {
            QTextStream(stderr) << "the device was not shown as connected\n";
        }
    }
    kemu::reset();
    return rc;
}
