// How long the running upgrade step has taken and about how long it still
// needs, from its progress so far.  Shown for steps that run longer than
// ten seconds; the window and kitectl feed it the worker's progress reports.
#pragma once

#include <QString>

class StepTimer {
public:
    static constexpr qint64 ShowAfterMs = 10000;

    // A report of step `fileId`; a new id starts a new step.
    void progress(int fileId, qint64 done, qint64 total, qint64 nowMs);
    void reset() { m_fileId = -1; }

    qint64 elapsedMs(qint64 nowMs) const;
    // -1 while there is nothing to go by (no bytes done yet, or all done).
    qint64 remainingMs(qint64 nowMs) const;
    // "Elapsed 1:05, about 0:40 left"; empty for a step under ten seconds.
    QString text(qint64 nowMs) const;

private:
    int m_fileId = -1;
    qint64 m_startMs = 0;
    qint64 m_done = 0;
    qint64 m_total = 0;
};

// "0:07", "12:34" or "1:02:03".
QString durationText(qint64 ms);
