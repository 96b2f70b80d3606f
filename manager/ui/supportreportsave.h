// The About tab's "Save Support Report...": the same archive as kitectl
// report, made of what the window shows.  It does no USB exchange of its
// own (the window's thread never does), so it holds no fresh recording.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class KiteCommsThread;
class QWidget;
namespace Ui {
class updatesdialog;
}

struct SupportReportParts {
    Ui::updatesdialog *ui = nullptr;
    QWidget *window = nullptr;  // parent of the file dialog and the boxes
    KiteCommsThread *worker = nullptr;
    QString programVersion;
    std::function<void(const QString &)> log;
};

// info.txt: the connection, model and serial labels, the installed
// versions of the Upgrade tab's rows, the side and the region.
QByteArray shownUnitText(const SupportReportParts &parts);

// Asks for the file and writes the archive; the status log or a box says
// how it went.
void saveSupportReport(const SupportReportParts &parts);
