/*
 * Times the running step from the progress reports it is fed and words the result. The start time
 * is kept while the step id stays the same, and a negative id means that no step is running. The
 * caller passes the current time into every call, so no clock is read here.
 */
#include "steptimer.h"

void StepTimer::progress(int fileId, qint64 done, qint64 total, qint64 nowMs)
{
    // Repeated reports of one step keep its start time; a changed id restarts the count.
    if (fileId != m_fileId) {
        m_fileId = fileId;
        m_startMs = nowMs;
    }
    m_done = done;
    m_total = total;
}

qint64 StepTimer::elapsedMs(qint64 nowMs) const
{
    return m_fileId < 0 ? 0 : nowMs - m_startMs;
}

qint64 StepTimer::remainingMs(qint64 nowMs) const
{
    const qint64 elapsed = elapsedMs(nowMs);
    // These checks also keep the division below from a zero divisor. With 25 of 100 done after
    // 10000 ms, 75 * 10000 / 25 gives 30000 ms.
    if (m_fileId < 0 || m_done <= 0 || m_total <= m_done || elapsed <= 0)
        return -1;
    // The rate so far, over what is left.
    return (m_total - m_done) * elapsed / m_done;
}

QString StepTimer::text(qint64 nowMs) const
{
    const qint64 elapsed = elapsedMs(nowMs);
    if (m_fileId < 0 || elapsed < ShowAfterMs)
        return QString();
    const qint64 left = remainingMs(nowMs);
    QString text = QStringLiteral("Elapsed %1").arg(durationText(elapsed));
    if (left >= 0)
        text += QStringLiteral(", about %1 left").arg(durationText(left));
    return text;
}

QString durationText(qint64 ms)
{
    // Rounds to the nearest second: 59500 ms becomes 60 and prints as "1:00".
    const qint64 seconds = (ms + 500) / 1000;
    const qint64 h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QString::asprintf("%lld:%02lld:%02lld", h, m, s);
    return QString::asprintf("%lld:%02lld", m, s);
}
