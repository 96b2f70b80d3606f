// The external dfu-programmer that flashes the controller in its DFU
// bootloader.  Owned and used by the worker thread.
#pragma once

#include <QByteArray>
#include <QString>

class LogSink;

// What the tool is given for a controller image.  An Intel HEX text goes
// as it is, with the harmless variations of its line ends, a byte-order
// mark and a trailing Ctrl-Z evened out; a text that is not good Intel HEX
// is refused, never taken for binary.  Only an image that is not text is
// converted (16-byte data records, extended linear addresses).  Anything
// outside the controller's flash is refused.
struct DfuToolInput {
    QByteArray hex;  // the text for the tool; empty when refused
    QString error;   // why it was refused; empty when accepted
};
DfuToolInput dfuToolInput(const QByteArray &image);
QByteArray intelHexFromBinary(const QByteArray &image);

class DfuTool {
public:
    explicit DfuTool(LogSink &log) : m_log(log) {}

    // Folder of the tool; defaults to "utils" next to the program.
    void setUtilsDir(const QString &dir) { m_utilsDir = dir; }
    QString utilsDir() const;

    // The bootloader the tool is to work on, as its bus and address; none
    // given (bus 0): the tool takes the first it finds.
    void setTarget(int bus, int address);

    // Erase, flash the Intel HEX file, start: 0 success, 1 failure.
    int flashControllerWithDfuTool(const QString &imagePath);

private:
    LogSink &m_log;
    QString m_utilsDir;
    int m_bus = 0;
    int m_address = 0;
};
