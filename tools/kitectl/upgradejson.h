// What `kitectl upgrade` tells about a run, printed two ways: the text for
// people (kitectl.cpp) and JSON Lines for scripts (here).  The command and
// its one watcher of the UpgradeRun call a printer; a printer only prints.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

struct UpgradeStepText {
    QString component, current, planned, verdict;
    bool runs = false;
};

struct UpgradeVersionText {
    QString component, version, planned;
    bool matches = true;  // where compared: the package's version
};

class UpgradePrinter {
public:
    virtual ~UpgradePrinter() = default;

    // The stream the command writes its messages for people to.
    virtual QTextStream &errors() = 0;
    // The unit the events are about, as far as it is known (empty: not yet).
    virtual void setUnit(const QString &port, const QString &serial) = 0;

    virtual void waiting() = 0;  // for the unit and its information
    virtual void plan(const QString &package, const QString &device, int modelId, int revision,
                      const QString &connection, const QList<UpgradeStepText> &steps) = 0;
    virtual void nothingToDo() = 0;
    virtual void stepStarted(const QString &component) = 0;
    virtual void stepProgress(const QString &component, qint64 done, qint64 total, qint64 elapsedMs,
                              const QString &timing) = 0;
    virtual void stepEnded(const QString &component, bool succeeded) = 0;
    virtual void bootloaderAwaited() = 0;
    virtual void radioRestarting() = 0;
    virtual void radioBack() = 0;
    virtual void awaitingReturn() = 0;
    virtual void cancelling(bool duringWrite) = 0;
    // The run failed without the unit: it did not come back after a
    // restart, or it was lost (neither said for a step that failed).
    virtual void unitLost(bool afterRestart) = 0;
    // After a cancel: the components written and those not.
    virtual void written(const QStringList &written, const QStringList &notWritten) = 0;
    // The unit that came back: its serial, whether it is the job's unit,
    // and the versions it reports of what was written (`compared`: each
    // against the package's).
    virtual void unitBack(const QString &serial, bool sameUnit, const QList<UpgradeVersionText> &versions,
                          bool compared) = 0;
    // The return wait ran out, or was given up by a cancel.
    virtual void unitNotBack(bool cancelled) = 0;
    virtual void complete() = 0;
    // The command's exit status, last.
    virtual void finished(int exitCode) = 0;
};

// One JSON object per line on `out`, each with "event", "time" (UTC, ISO
// 8601 with milliseconds), "port" and "serial" (null while not known).
// Messages still go to `err` for people; the "result" line carries them.
class JsonUpgradePrinter : public UpgradePrinter {
public:
    JsonUpgradePrinter(QTextStream &out, QTextStream &err);
    ~JsonUpgradePrinter() override;

    QTextStream &errors() override { return m_errors; }
    void setUnit(const QString &port, const QString &serial) override;

    void waiting() override;
    void plan(const QString &package, const QString &device, int modelId, int revision, const QString &connection,
              const QList<UpgradeStepText> &steps) override;
    void nothingToDo() override;
    void stepStarted(const QString &component) override;
    void stepProgress(const QString &component, qint64 done, qint64 total, qint64 elapsedMs,
                      const QString &timing) override;
    void stepEnded(const QString &component, bool succeeded) override;
    void bootloaderAwaited() override;
    void radioRestarting() override;
    void radioBack() override;
    void awaitingReturn() override;
    void cancelling(bool duringWrite) override;
    void unitLost(bool afterRestart) override;
    void written(const QStringList &written, const QStringList &notWritten) override;
    void unitBack(const QString &serial, bool sameUnit, const QList<UpgradeVersionText> &versions,
                  bool compared) override;
    void unitNotBack(bool cancelled) override;
    void complete() override;
    void finished(int exitCode) override;

    // One event's line, for a caller that prints its own (--all's summary).
    static QByteArray eventLine(const QString &event, const QString &port, const QString &serial,
                                QJsonObject fields);

private:
    class Capture;
    void emitEvent(const QString &event, const QJsonObject &fields = QJsonObject());

    QTextStream &m_out;
    QTextStream &m_err;
    Capture *m_capture;
    QTextStream m_errors;
    QString m_port, m_serial;
    QStringList m_planned;  // components the run writes
    QStringList m_written;
    bool m_nothingToDo = false;
    bool m_ran = false;
    bool m_lost = false;
    bool m_notBack = false;
    bool m_otherUnit = false;
    bool m_otherVersions = false;
    QJsonObject m_versions;  // read back
    int m_lastPercent = -1;
    QString m_lastComponent;
};
