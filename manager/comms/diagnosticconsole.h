// The worker's side of the diagnostic console: one line, run against the
// open device, answered only in the status log.  Radio storage cells,
// parameters ("registers"), restarts and the side go through the radio
// link (the pass-through on a second-generation device); the linked
// transmitter's cells through the API relay.
#pragma once

#include <QString>

class ApiCommands;
class LogSink;
class RadioLink;
struct ConsoleLine;

class DiagnosticConsole {
public:
    // What the worker knows of the open device.
    struct Device {
        bool firstGeneration = false;  // a Radio 1 connection
        int modelId = 0;
        int side = 0;                  // as last read: 1 TX, 2 RX, 0 unknown
    };

    DiagnosticConsole(ApiCommands &commands, RadioLink &radio, LogSink &log)
        : m_commands(commands), m_radio(radio), m_log(log)
    {
    }

    // Every outcome, device failures included, is a log line.
    void run(const QString &line, const Device &device);

private:
    void side(const Device &device);
    void simple(const QString &name, int result);
    void trace(const QString &name, bool on);
    void storageRange(const QString &line, const ConsoleLine &parsed);
    void storageRead(const ConsoleLine &parsed);
    void storageWrite(const QString &line, const ConsoleLine &parsed, const Device &device);
    void linkedTxRead(const ConsoleLine &parsed);
    void linkedTxWrite(const QString &line, const ConsoleLine &parsed);
    void parameterRead(const ConsoleLine &parsed);
    void parameterWrite(const QString &line, const ConsoleLine &parsed);
    void osdName(const QString &line, const ConsoleLine &parsed, const Device &device);
    void unrecognized(const QString &line);
    void log(const QString &text);

    ApiCommands &m_commands;
    RadioLink &m_radio;
    LogSink &m_log;
};
