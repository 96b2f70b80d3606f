#pragma once

#include "firmwareinfo.h"

#include <QString>

#include <functional>

class KiteCommsThread;
class SettingsTab;
class UpgradeTab;
class QWidget;

// The diagnostic console's window side: the prompt behind "Send
// Message...", the words the window answers itself (single component files
// for the Upgrade tab, hidden options, the model override), and the lines it
// posts to the worker as device requests.
class ConsolePrompt
{
public:
    struct Parts
    {
        QWidget *window = nullptr;  // parent of the prompt, the boxes and the file dialog
        KiteCommsThread *worker = nullptr;
        UpgradeTab *upgradeTab = nullptr;
        SettingsTab *settings = nullptr;  // its switches and the requests' busy dialog
        std::function<void(const QString &)> log;
        std::function<bool()> screenControlsShown;
        std::function<void(bool)> showScreenControls;
        // The model override changed: the window lays itself out again.
        std::function<void()> modelChanged;
    };

    explicit ConsolePrompt(const Parts &parts);

    // Asks for a line (the last one preset) and runs it.
    void prompt();
    void runLine(const QString &line);

    // The "frequenciesalwayscheckable" switch.
    bool frequenciesAlwaysCheckable() const { return m_frequenciesAlwaysCheckable; }

private:
    void modelInfoOverrideLine(const QString &line, const QString &value);
    void loadComponentFile(FirmwareComponent component, const QString &name, const QString &filter,
                           const QString &loadedText);

    Parts m_parts;
    KiteCommsThread *m_worker;
    bool m_frequenciesAlwaysCheckable = false;
    QString m_lastConsoleLine;
};
