/*
 * Turns the calls a run makes on its printer into JSON events on one stream, while messages for
 * people pass through a capturing device to the other stream. An event goes through eventLine,
 * which adds the common fields, and emitEvent, which writes and flushes it. Some calls print
 * nothing and just leave state behind: the planned and written components, the versions read back,
 * and flags for what went wrong. finished() turns that state, the exit code and the captured
 * messages into the closing "result" line, so it has to come after the calls it sums up.
 */
#include "upgradejson.h"

#include <QDateTime>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>

// What the command says for people goes on to stderr as it is, and is kept
// for the "result" line's message.
class JsonUpgradePrinter::Capture : public QIODevice {
public:
    // Opened at once, since the text stream put on top of it can only write to an open device.
    explicit Capture(QTextStream &to) : m_to(to) { open(QIODevice::WriteOnly); }
    QString text() const { return QString::fromUtf8(m_text); }

protected:
    // The base class demands a read function; -1 reports that nothing can be read here.
    qint64 readData(char *, qint64) override { return -1; }
    // Keeps the bytes for text() and passes them on in the same call, flushed, so people see a
    // message while the run goes on. Returning the full length tells the stream that the whole
    // chunk was taken.
    qint64 writeData(const char *data, qint64 length) override
    {
        m_text.append(data, int(length));
        m_to << QString::fromUtf8(data, int(length));
        m_to.flush();
        return length;
    }

private:
    QTextStream &m_to;
    QByteArray m_text;
};

// m_errors is built on m_capture, which works because the class declares m_capture first and
// members are initialised in that order.
JsonUpgradePrinter::JsonUpgradePrinter(QTextStream &out, QTextStream &err)
    : m_out(out), m_err(err), m_capture(new Capture(err)), m_errors(m_capture)
{
}

JsonUpgradePrinter::~JsonUpgradePrinter()
{
    // The order matters: the flush brings buffered text out through the capture, and the stream is
    // detached before its device is deleted. m_errors itself is destroyed after this body and
    // would otherwise flush into a deleted device.
    m_errors.flush();
    m_errors.setDevice(nullptr);
    delete m_capture;
}

QByteArray JsonUpgradePrinter::eventLine(const QString &event, const QString &port, const QString &serial,
                                         QJsonObject fields)
{
    // The common fields go in last, so they replace a caller's field of the same name. The object
    // was passed by value, so the caller's copy stays as it was.
    fields.insert(QStringLiteral("event"), event);
    fields.insert(QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    fields.insert(QStringLiteral("port"), port.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(port));
    fields.insert(QStringLiteral("serial"), serial.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(serial));
    // Compact output has no line breaks, and one inside a string is escaped, so the added newline
    // ends exactly one event.
    return QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n';
}

void JsonUpgradePrinter::emitEvent(const QString &event, const QJsonObject &fields)
{
    m_out << QString::fromUtf8(eventLine(event, m_port, m_serial, fields));
    // Without the flush a script reading a pipe would get events in late batches.
    m_out.flush();
}

void JsonUpgradePrinter::setUnit(const QString &port, const QString &serial)
{
    // An empty value means "not known", so it never erases what an earlier call set: a call with
    // just the serial leaves the port in place.
    if (!port.isEmpty())
        m_port = port;
    if (!serial.isEmpty())
        m_serial = serial;
}

void JsonUpgradePrinter::waiting()
{
    // For people only: scripts see the first event once the unit is read.
    m_err << "waiting for the device...\n";
    // Written to m_err and not to m_errors, so this line stays out of the "result" message.
    m_err.flush();
}

void JsonUpgradePrinter::plan(const QString &package, const QString &device, int modelId, int revision,
                              const QString &connection, const QList<UpgradeStepText> &steps)
{
    QJsonArray list;
    // A second plan replaces the first; finished() sorts exactly these components into written and
    // not written.
    m_planned.clear();
    for (const UpgradeStepText &step : steps) {
        list.append(QJsonObject{{QStringLiteral("component"), step.component},
                                {QStringLiteral("current"), step.current},
                                {QStringLiteral("planned"), step.planned},
                                {QStringLiteral("verdict"), step.verdict},
                                {QStringLiteral("runs"), step.runs}});
        // Steps that will not run are still listed in the event, but not remembered as planned, so
        // the result does not call them unwritten.
        if (step.runs)
            m_planned << step.component;
    }
    emitEvent(QStringLiteral("plan"), {{QStringLiteral("package"), package},
                                       {QStringLiteral("device"), device},
                                       {QStringLiteral("model"), modelId},
                                       {QStringLiteral("revision"), revision},
                                       {QStringLiteral("connection"), connection},
                                       {QStringLiteral("steps"), list}});
}

void JsonUpgradePrinter::nothingToDo()
{
    m_nothingToDo = true;
}

void JsonUpgradePrinter::stepStarted(const QString &component)
{
    m_ran = true;
    // No percentage is -1, so the first progress call of a step is printed even at 0.
    m_lastPercent = -1;
    m_lastComponent = component;
    emitEvent(QStringLiteral("step-start"), {{QStringLiteral("component"), component}});
}

void JsonUpgradePrinter::stepProgress(const QString &component, qint64 done, qint64 total, qint64 elapsedMs,
                                      const QString &)
{
    // Multiplied before dividing, in 64 bits: 512 of 2048 gives 25, and 520 of 2048 gives 25 again
    // and is dropped below. An unknown total of 0 counts as 0 percent instead of dividing by zero.
    const int percent = total > 0 ? int(done * 100 / total) : 0;
    // One line per percent: a script gets every change, not every chunk.
    if (component == m_lastComponent && percent == m_lastPercent)
        return;
    m_lastComponent = component;
    m_lastPercent = percent;
    emitEvent(QStringLiteral("step-progress"), {{QStringLiteral("component"), component},
                                                {QStringLiteral("done"), double(done)},
                                                {QStringLiteral("total"), double(total)},
                                                {QStringLiteral("percent"), percent},
                                                {QStringLiteral("elapsedMs"), double(elapsedMs)}});
}

void JsonUpgradePrinter::stepEnded(const QString &component, bool succeeded)
{
    m_ran = true;
    // A component that is written twice is listed once.
    if (succeeded && !m_written.contains(component))
        m_written << component;
    emitEvent(QStringLiteral("step-end"),
              {{QStringLiteral("component"), component}, {QStringLiteral("succeeded"), succeeded}});
}

void JsonUpgradePrinter::bootloaderAwaited()
{
    emitEvent(QStringLiteral("bootloader-awaited"),
              {{QStringLiteral("component"), QStringLiteral("controller")},
               {QStringLiteral("message"), QStringLiteral("power cycle the device while holding down its reset button")}});
}

void JsonUpgradePrinter::radioRestarting()
{
    emitEvent(QStringLiteral("radio-restart"));
}

void JsonUpgradePrinter::radioBack()
{
    emitEvent(QStringLiteral("radio-back"));
}

void JsonUpgradePrinter::awaitingReturn()
{
    emitEvent(QStringLiteral("return-wait"));
}

void JsonUpgradePrinter::cancelling(bool duringWrite)
{
    emitEvent(QStringLiteral("cancelling"), {{QStringLiteral("duringWrite"), duringWrite}});
}

void JsonUpgradePrinter::unitLost(bool afterRestart)
{
    // Shares the event name "unit-not-back" with unitNotBack(); scripts tell the cases apart by
    // "reason". The flag makes a failing exit code come out as "not back".
    m_lost = true;
    emitEvent(QStringLiteral("unit-not-back"),
              {{QStringLiteral("reason"), afterRestart ? QStringLiteral("restart") : QStringLiteral("lost")}});
}

void JsonUpgradePrinter::written(const QStringList &written, const QStringList &)
{
    // Replaces the list gathered by stepEnded(). The second list is not needed, as finished()
    // works it out from the plan.
    m_written = written;
}

void JsonUpgradePrinter::unitBack(const QString &serial, bool sameUnit, const QList<UpgradeVersionText> &versions,
                                  bool compared)
{
    QJsonObject read;
    for (const UpgradeVersionText &v : versions) {
        read.insert(v.component, v.version);
        // Sticky: one compared version that differs is enough, and later matches do not clear it.
        m_otherVersions = m_otherVersions || (compared && !v.matches);
    }
    m_otherUnit = !sameUnit;
    // Versions of another unit appear in this event but are kept out of the "result" line.
    if (sameUnit)
        m_versions = read;
    QJsonObject fields{{QStringLiteral("sameUnit"), sameUnit}, {QStringLiteral("versions"), read}};
    // The unit that came back, which may not be the job's.
    fields.insert(QStringLiteral("backSerial"), serial.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(serial));
    if (compared) {
        QJsonObject matches;
        for (const UpgradeVersionText &v : versions)
            matches.insert(v.component, v.matches);
        fields.insert(QStringLiteral("matches"), matches);
    }
    emitEvent(QStringLiteral("unit-back"), fields);
}

void JsonUpgradePrinter::unitNotBack(bool cancelled)
{
    // Giving up the wait by a cancel does not count as a unit that failed to return.
    m_notBack = !cancelled;
    emitEvent(QStringLiteral("unit-not-back"),
              {{QStringLiteral("reason"), cancelled ? QStringLiteral("cancelled") : QStringLiteral("return-wait")}});
}

void JsonUpgradePrinter::complete() {}

void JsonUpgradePrinter::finished(int exitCode)
{
    // Messages may still sit in the stream's buffer; without this flush the capture, and so
    // "message" below, would lack them.
    m_errors.flush();
    QString outcome;
    switch (exitCode) {
    case 0:
        // Status 0 covers two outcomes, told apart by whether a step was started or ended.
        outcome = m_ran ? QStringLiteral("upgraded") : QStringLiteral("up to date");
        break;
    case 2:
        outcome = QStringLiteral("refused");
        break;
    case 130:
        outcome = QStringLiteral("cancelled");
        break;
    default:
        // Several flags may be set, and the first that applies wins: a missing unit before a wrong
        // unit, a wrong unit before wrong versions.
        outcome = m_notBack || m_lost ? QStringLiteral("not back")
            : m_otherUnit             ? QStringLiteral("another unit")
            : m_otherVersions         ? QStringLiteral("other versions")
                                      : QStringLiteral("failed");
        break;
    }
    // The messages for people, without "kitectl: " and the hint to --help.
    QStringList message;
    for (QString line : m_capture->text().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("Try 'kitectl --help'")))
            continue;
        // The prefix is 9 characters long with its space, so "kitectl: no device" becomes "no
        // device".
        if (line.startsWith(QLatin1String("kitectl: ")))
            line.remove(0, 9);
        message << line;
    }
    // Walks the plan, so both lists keep its order and together hold exactly the planned
    // components.
    QJsonArray written, notWritten;
    for (const QString &component : m_planned)
        (m_written.contains(component) ? written : notWritten).append(component);
    emitEvent(QStringLiteral("result"), {{QStringLiteral("outcome"), outcome},
                                         {QStringLiteral("exitCode"), exitCode},
                                         {QStringLiteral("message"), message.join(QLatin1Char('\n'))},
                                         {QStringLiteral("written"), written},
                                         {QStringLiteral("notWritten"), notWritten},
                                         {QStringLiteral("versions"), m_versions}});
}
