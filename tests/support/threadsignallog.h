// A signal of an object on another thread, recorded on the test's thread.
// A QSignalSpy connects directly: it is filled on the emitting thread while
// the test reads it, and can be destroyed while that thread still writes
// to it.  Here the emitting thread only posts the calls to this object,
// which lives on the test's thread and takes its pending calls with it.
#pragma once

#include <QList>
#include <QObject>
#include <QVariant>

#include <type_traits>

class ThreadSignalLog : public QObject {
public:
    template <typename Sender, typename... Args>
    ThreadSignalLog(const Sender *sender, void (Sender::*signal)(Args...))
    {
        connect(sender, signal, this, [this](std::decay_t<Args>... args) {
            m_calls.append(QVariantList{QVariant::fromValue(args)...});
        });
    }

    int count() const { return m_calls.count(); }
    bool isEmpty() const { return m_calls.isEmpty(); }
    const QVariantList &at(int i) const { return m_calls.at(i); }
    const QVariantList &first() const { return m_calls.first(); }
    const QVariantList &last() const { return m_calls.last(); }
    void clear() { m_calls.clear(); }

private:
    QList<QVariantList> m_calls;
};
