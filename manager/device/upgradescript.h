// The small line scripts that come with a firmware package for the radio:
// the Radio 1 loader script beside the application image, and the Storage
// component, which is such a script itself.  They save and restore storage
// cells around the radio's rewrite, restart the radio and say where the
// application image goes.
#pragma once

#include <QByteArray>
#include <QVector>

#include <cstdint>

class ApiCommands;
class DeviceLink;
class ImageWriteProgress;
class LogSink;
class RadioLink;

struct ScriptLine {
    enum Kind {
        Restore,     // "amimonrestore": the factory storage back
        Restart,     // "amimonrestart"
        Read,        // "storageread": save the listed cells
        WriteBack,   // "storagewriteback": write back the saved ones listed
        UpgradeApp,  // "upgradeapp": the application image goes here
        Cell,        // "<cell>": these bytes into that cell
        Ignored,     // anything else, comments and section headers
    };
    Kind kind = Ignored;
    QVector<uint16_t> ids;  // Read, WriteBack
    uint16_t cell = 0;      // Cell
    QByteArray bytes;       // Cell
};

// The script's text is its bytes up to the first NUL, read as Latin-1; every
// line of it (also the ignored ones, which count for the progress).
QVector<ScriptLine> parseUpgradeScript(const QByteArray &script);
// The text's length as the Storage step reports it.
int upgradeScriptLength(const QByteArray &script);

// Runs the scripts on the radio: directly on a Radio 1 connection, through
// the controller's pass-through on a second-generation one.
class UpgradeScriptRunner {
public:
    UpgradeScriptRunner(DeviceLink &link, ApiCommands &commands, RadioLink &radio, LogSink &log)
        : m_link(link), m_commands(commands), m_radio(radio), m_log(log)
    {
    }

    // Radio 1: the loader script with the application image; 0 when the
    // (last) image write succeeded.
    int upgradeApplication(const QByteArray *image, const QByteArray *loader, ImageWriteProgress &report);
    // Storage: the script with its progress; 0 on success.
    int upgradeStorage(const QByteArray *script, ImageWriteProgress &report);

private:
    struct Saved {
        uint16_t id;
        QByteArray data;
    };
    class Run;

    DeviceLink &m_link;
    ApiCommands &m_commands;
    RadioLink &m_radio;
    LogSink &m_log;
};
