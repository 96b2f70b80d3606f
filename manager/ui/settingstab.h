#pragma once

#include "busydialog.h"

#include <QObject>
#include <QString>

#include <functional>

class KiteCommsThread;
class ConfigFreqChannelsDialog;
class Configuration;
class apiconfiguration;
class osdnamedialog;
class highqualitymodedialog;
class FanControlDialog;
class AudioPhaseControlDialog;
class QWidget;

namespace Ui {
class updatesdialog;
}

// The Settings tab and the device requests of the window: each setting
// button runs its dialog and posts its request, the busy dialog stays
// until the worker's setFinished, and the result is reported by the row
// of the request's bit. Screen Controls keys and console lines are device
// requests too and share the busy dialog of the requests.
class SettingsTab : public QObject
{
    Q_OBJECT
public:
    struct Parts
    {
        Ui::updatesdialog *ui = nullptr;
        QWidget *window = nullptr;  // parent of the dialogs and the boxes
        KiteCommsThread *worker = nullptr;
        std::function<void(const QString &)> log;
    };

    // One setting button: its texts and the steps that differ between them.
    struct Setting
    {
        QString title;        // the box when the device does not answer
        QString unreachable;  // its text
        // Whether the worker has read the setting; null: not checked.
        std::function<bool()> retrieved;
        QString retrievedTitle;
        // The first-generation link serves it.
        bool firstGeneration = false;
        // Preselects the cached value and runs the dialog: false when
        // nothing is to be sent.
        std::function<bool()> choose;
        QString busyTitle;
        // Hands the dialog's value to the worker.
        std::function<void()> post;
        QString logLine;  // empty: none
        // For the service record: the setting's name as kitectl gives it,
        // its request bit and its value as shown before the dialog and as
        // chosen in it.
        QString recordKey;
        int requestBit = 0;
        std::function<QString()> shownBefore, shownAfter;
    };

    explicit SettingsTab(const Parts &parts, QObject *parent = nullptr);

    BusyDialog *busyDialog() const { return m_busy; }

    void selectRegion();
    void selectFrequencies();
    void selectFanMode();
    void selectAudioPhase();
    void selectTxName();
    void selectHighQualityMode();

    // The busy dialog of a device request the worker will answer with
    // setFinished.
    void showRequestBusy(const QString &title, const QString &label, Qt::WindowFlags flags = BusyDialog::TitleOnly);
    // setFinished: the request's dialog goes first; report() then tells
    // the outcome from the row of its bit.
    void requestEnded();
    void report(bool succeeded, int deviceInfoId);

    // Screen Controls: one remote-control key to the receiver.
    void sendIrKey(quint8 code);
    void keyClicked(const QString &logName, quint8 code);
    // The key of a Screen Controls button, by the button's object name.
    void keyButtonClicked(const char *button);

    // Which buttons the model has, and which of them the link serves.
    void showButtonsForModel();
    void enableButtonsForLink();
    // The console's "selectfrequencies" switch.
    void setSelectFrequenciesSwitch(bool on);
    bool selectFrequenciesSwitch() const { return m_selectFrequencies; }
    // The warning line for invalid cached settings.
    void settingWarnings(int deviceInfoId);

signals:
    // A setting request posted; setFinished tells its result.
    void settingPosted(int requestBit, const QString &key, const QString &before, const QString &after);

private:
    void runSetting(const Setting &setting);
    bool reachable(const QString &title, const QString &text);
    bool servedOnLink() const;

    Parts m_parts;
    Ui::updatesdialog *ui;
    KiteCommsThread *m_worker;
    BusyDialog *m_busy;
    ConfigFreqChannelsDialog *m_channels;
    Configuration *m_region;
    apiconfiguration *m_apiRegion;
    osdnamedialog *m_txName;
    highqualitymodedialog *m_highQuality;
    FanControlDialog *m_fan;
    AudioPhaseControlDialog *m_audioPhase;
    bool m_selectFrequencies = false;
};
