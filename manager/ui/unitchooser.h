// UnitChooser: the main window's choice among several units plugged in.
// While the worker lists two or more, it shows them in place of the logo
// (port, model, serial; a unit another process or program holds is greyed
// out and says who holds it), marks the one the worker drives and hands
// the operator's pick to the worker.  With one unit or none it is hidden,
// and the window is as it always was.
#pragma once

#include "devicelink.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class KiteCommsThread;
class QComboBox;
class QGroupBox;
class QLabel;
class QWidget;

class UnitChooser : public QObject {
    Q_OBJECT
public:
    struct Parts {
        QGroupBox *box = nullptr;
        QComboBox *list = nullptr;
        QLabel *state = nullptr;
        QWidget *logo = nullptr;  // gives its place to the chooser
        KiteCommsThread *worker = nullptr;
        // An upgrade runs: the unit is the run's and cannot be changed.
        std::function<bool()> jobRunning;
        std::function<void(const QString &)> log;
    };
    UnitChooser(const Parts &parts, QObject *parent = nullptr);

    // The list again, from the worker's units and what it knows of the unit
    // it drives; called on every report that may change it.
    void refresh();

    // One entry of the list: "1-4.2 · LARK HDMI RX · 123200417B".
    // `driven`: the identity the worker read of the unit, when it drives it.
    static QString entryText(const UnitEntry &unit, const ModelInfo *driven);
    // Who holds a busy unit: "in use by process 4711".
    static QString holderText(const UnitEntry &unit);

private:
    void picked(int index);
    int drivenIndex() const;

    Parts m;
    std::vector<UnitEntry> m_units;
    // The operator's pick, by port; given up when that unit is gone and
    // one unit or none is left (the chooser is hidden then).
    std::string m_pickedPort;
};
