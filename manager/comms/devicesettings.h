// The information reads and the setting requests of a loop pass, on each
// road (second generation: the controller with the radio behind its
// pass-through; first generation: the radio chip itself).  A setting is a
// row of a table: what it fills, where it is read, how it is written and
// what follows a write; each road has its tables, and the rows both roads
// share are the same functions.  Runs on the worker thread.
#pragma once

#include "devicestate.h"
#include "requests.h"

class ApiCommands;
class DeviceLink;
class DiagnosticConsole;
class LogSink;
class RadioLink;
struct SettingWrite;

// What the passes need of the connection's owner.
class PassHost {
public:
    virtual ~PassHost() = default;
    // The open device is still on the bus; a lost one has been closed
    // with its reports.
    virtual bool stillPresent() = 0;
    virtual void infoChanged(int deviceInfoId) = 0;
    virtual void settingFinished(bool succeeded, int deviceInfoId) = 0;
};

class DeviceSettings {
public:
    struct Parts {
        PassHost &host;
        DeviceLink &link;
        ApiCommands &commands;
        RadioLink &radio;
        DiagnosticConsole &console;
        LogSink &log;
        DeviceState &state;
        RequestWord &requests;
        SettingParameters &parameters;
    };
    explicit DeviceSettings(const Parts &parts) : m(parts) {}

    // Every item not yet read on this connection, then deviceInfoChanged.
    // They stop where the device is found gone.
    void readSecondGeneration();
    void readFirstGeneration();
    // The pending setting requests in their fixed order.
    void serveSecondGeneration();
    void serveFirstGeneration();

    // What the rows work with.
    struct Unit {
        int modelId = 0;
        bool apiModel = false;
        int side = 0;
        bool sideKnown = false;
    };
    struct Context {
        Parts &m;
        Unit unit;
        int *mask;
    };

private:
    bool readRadioSecondGeneration(int *mask, const Unit &unit);
    void serve(const SettingWrite *begin, const SettingWrite *end, const Unit &unit);

    Parts m;
};
