#pragma once

#include "lutdirectory.h"

#include <QString>
#include <QStringList>

#include <functional>

class KiteCommsThread;
class LutPresetStore;
class QLabel;
class QWidget;

// The window's side of keeping the receiver's LUT presets usable: when the
// presets cannot be read back after a video processor upgrade, the store is
// rebuilt from the default LUT files shipped with the program and written
// to the device behind the busy dialog. A folder that gives no preset at
// all leaves the device's presets alone, with a warning.
class ColorWorkflow
{
public:
    struct Parts
    {
        QWidget *window = nullptr;  // parent of the message boxes
        KiteCommsThread *worker = nullptr;
        LutPresetStore *store = nullptr;
        QLabel *warningLabel = nullptr;
        std::function<void(const QString &)> log;
        std::function<void(const QString &title, const QString &label)> busy;
        QString lutDirectory;  // the default LUT folder
        // The end of a restore, for the service record (may be null).
        std::function<void(bool succeeded, const QString &failure)> restored;
    };

    explicit ColorWorkflow(const Parts &parts) : m_parts(parts) {}

    // The colour rows of a setFinished report: true when the id is one of
    // them (the caller has hidden the busy dialog already).
    bool setFinished(bool succeeded, int deviceInfoId);

    // Where the default LUT files are (the window sets it from the program's folder).
    void setLutDirectory(const QString &directory) { m_parts.lutDirectory = directory; }
    QString lutDirectory() const { return m_parts.lutDirectory; }

    // Rebuilds the store from the default folder and has it written; when
    // no file of the folder reads, writes nothing and warns instead.
    void reinitialiseLuts();
    // Presets from the default LUT folder into `store`; how many were added.
    int loadDefaultLuts(LutPresetStore &store, QVector<LutLeftOut> *leftOut = nullptr);

private:
    void tellRestored(bool succeeded, const QString &failure);

    Parts m_parts;
    QStringList m_leftOut;  // default files the pending write goes without
};
