// Where the device objects send their log lines (each with its own "\n").
// The worker puts its debug output signal behind it.
#pragma once

#include <QString>

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void log(const QString &text) = 0;
};
