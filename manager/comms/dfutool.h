// The external dfu-programmer that flashes the controller in its DFU
// bootloader.  Owned and used by the worker thread.
#pragma once

#include <QString>

class LogSink;

class DfuTool {
public:
    explicit DfuTool(LogSink &log) : m_log(log) {}

    // Folder of the tool; defaults to "utils" next to the program.
    void setUtilsDir(const QString &dir) { m_utilsDir = dir; }
    QString utilsDir() const;

    // Erase, flash the Intel HEX file, start: 0 success, 1 failure.
    int flashControllerWithDfuTool(const QString &imagePath);

private:
    LogSink &m_log;
    QString m_utilsDir;
};
