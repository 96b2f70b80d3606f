/*
 * Turns the worker's connection, model and setting reports into calls on one RecordWatcher bound
 * to the unit being driven. A connection arms m_awaitingIdentity; later device reports and the end
 * of an upgrade run retry identifyWhenRead() until the needed versions are in, and only then is
 * the unit passed on as identified. Settings wait in m_pending between settingPosted() and
 * setFinished(). The loaded package is kept here too, so a watcher made later still receives it.
 * While a run is active, neither the watcher's unit nor its package is changed.
 */
#include "windowrecord.h"

#include "channeltables.h"
#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "servicerecord.h"
#include "servicerecorddialog.h"
#include "settingrules.h"
#include "upgradeplan.h"
#include "upgradetab.h"

#include <QFileInfo>
#include <QTimer>
#include <QUrl>

namespace {

using Info = KiteCommsThread;

// One known serial is enough to compare by serial: 0 against 1234 on the same port counts as two
// units. The port decides only while both serials are 0.
bool sameUnit(const RecordUnit &a, const RecordUnit &b)
{
    if (a.serial != 0 || b.serial != 0)
        return a.serial == b.serial && a.revision == b.revision;
    return a.port == b.port;
}

QString unitText(const RecordUnit &unit)
{
    // The entry is never stored; it only carries serial and revision into recordSerialText().
    RecordEntry e;
    e.serial = unit.serial;
    e.revision = unit.revision;
    QString text = unit.modelId > 0 ? modelDisplayName(unit.modelId) : QStringLiteral("Unit");
    const QString serial = recordSerialText(e);
    if (!serial.isEmpty())
        text += QLatin1Char(' ') + serial;
    if (!unit.port.isEmpty())
        text += QStringLiteral(" (port %1)").arg(unit.port);
    return text;
}

QString enabledFrequencies(const QVector<ChannelRow> &rows)
{
    QStringList on;
    for (const ChannelRow &row : rows)
        if (row.enabled)
            on << QString::number(row.frequency);
    // Rows 5190 on, 5230 off and 5270 on give "5190, 5270 MHz"; with no row on, the result is
    // "none" without the MHz.
    return on.isEmpty() ? QStringLiteral("none") : on.join(QStringLiteral(", ")) + QStringLiteral(" MHz");
}

}  // namespace

namespace recordtext {

QString region(bool apiModel, int code)
{
    const QString name = regionName(apiModel, code);
    return name.isEmpty() ? QString::number(code) : QStringLiteral("%1 (%2)").arg(code).arg(name);
}

QString named(const QStringList &names, int value)
{
    // A value outside the list, negative ones included, is shown as its number: 2 with two names
    // gives "2".
    return value >= 0 && value < names.size() ? names.at(value) : QString::number(value);
}

QString apiChannels(int region, const QByteArray &list, int count, int bandwidth)
{
    // Only bandwidth 1 means 20 MHz; other values are shown as 40 MHz. The same flag picks the
    // label and the rows, so the two agree.
    const bool view20 = bandwidth == 1;
    return (view20 ? QStringLiteral("20 MHz: ") : QStringLiteral("40 MHz: "))
        + enabledFrequencies(apiChannelRows(apiChannelTable(region), list, count, view20));
}

QString firstGenChannels(int region, const QByteArray &list)
{
    return enabledFrequencies(firstGenChannelRows(firstGenChannelTable(region), list));
}

}  // namespace recordtext

WindowRecord::WindowRecord(const Parts &parts, QObject *parent) : QObject(parent), m_parts(parts)
{
    // After the watcher has written the run's end: the unit read again
    // after the batch is then "identified" with its new versions.
    connect(&m_parts.upgradeTab->run(), &UpgradeRun::ended, this, [this] {
        // The watcher is attached to the run after this connection is made, and Qt calls slots in
        // connection order, so a direct call would run ahead of it. The zero timer waits for the
        // event loop.
        QTimer::singleShot(0, this, &WindowRecord::identifyWhenRead);
    });
}

// Defined here because unique_ptr needs the complete ServiceRecord, which the header only
// declares. Members go in reverse order, so the watcher is destroyed before the record it points
// to.
WindowRecord::~WindowRecord() = default;

QString WindowRecord::location() const
{
    return m_record ? m_record->location() : ServiceRecord::chooseLocation(m_option);
}

ServiceRecord *WindowRecord::record()
{
    // Never replaced once made: watchers hold this pointer, and a later setLocationOption() has no
    // effect.
    if (!m_record)
        m_record = std::make_unique<ServiceRecord>(ServiceRecord::chooseLocation(m_option));
    return m_record.get();
}

bool WindowRecord::runActive() const
{
    return m_parts.upgradeTab->run().active();
}

void WindowRecord::say(const QString &problem)
{
    // The flag is never reset, so a different problem, or one from a later watcher, is not logged
    // either.
    if (m_problemSaid)
        return;
    m_problemSaid = true;
    QString text = problem;
    if (!text.isEmpty())
        text[0] = text.at(0).toUpper();
    m_parts.log(QStringLiteral("Service Record - %1.\n").arg(text));
}

// The watcher follows the unit the worker has identified; a run keeps the
// unit it started with until it ends.
void WindowRecord::followUnit()
{
    if (runActive())
        return;
    KiteCommsThread *worker = m_parts.worker;
    const int mode = worker->usbCommsMode();
    // In other modes the last watcher stays, so the dialog can still show the last unit.
    if (mode != Info::ApiDevice && mode != Info::Radio1Device && mode != Info::DfuBootloader)
        return;
    const RecordUnit unit = RecordWatcher::unitOf(worker);
    // A second-generation unit is known by its serial number, once read.
    if (mode == Info::ApiDevice && unit.serial == 0)
        return;
    if (!m_watcher || !sameUnit(m_watcher->unit(), unit)) {
        // This assignment destroys the previous watcher, which during a run would be the one
        // recording it; hence the runActive() check at the top.
        m_watcher = std::make_unique<RecordWatcher>(record());
        m_watcher->setProgram(QStringLiteral("KiteManager"), m_parts.programVersion);
        m_watcher->setPackage(m_package);
        m_watcher->watchRun(&m_parts.upgradeTab->run());
        connect(m_watcher.get(), &RecordWatcher::problem, this, &WindowRecord::say);
    }
    // Needed for an unchanged unit as well: sameUnit() ignores the model, and the port once a
    // serial is known, so both are refreshed here.
    m_watcher->setUnit(unit);
}

bool WindowRecord::versionsRead() const
{
    const UnitReading reading = m_parts.upgradeTab->unitReading();
    auto read = [&reading](FirmwareComponent c) { return reading.read[int(c)]; };
    const bool radio = read(FirmwareComponent::Radio1) && read(FirmwareComponent::Radio2);
    if (reading.usbCommsMode == Info::Radio1Device)
        return radio;
    if (reading.usbCommsMode != Info::ApiDevice)
        return false;
    // Only the components the model has are read (again) on a connection.
    bool controller = false, usbDriver = false, videoProcessor = false;
    // A model without upgrade rows never counts as read. For one with only a controller, both
    // radios and the controller must be read.
    if (!modelUpgradeRows(reading.model.modelId, &controller, &usbDriver, &videoProcessor))
        return false;
    return radio && (!controller || read(FirmwareComponent::Controller))
        && (!usbDriver || read(FirmwareComponent::UsbDriver))
        && (!videoProcessor || read(FirmwareComponent::VideoProcessor));
}

void WindowRecord::identifyWhenRead()
{
    // Each early return leaves m_awaitingIdentity set, so the next report or the end of the run
    // tries again.
    if (!m_awaitingIdentity || runActive() || !m_parts.worker->isConnected() || !versionsRead())
        return;
    followUnit();
    if (!m_watcher)
        return;
    // Cleared so that further reports on the same connection do not identify the unit twice.
    m_awaitingIdentity = false;
    m_watcher->identified(recordVersions(m_parts.upgradeTab->unitReading()));
}

void WindowRecord::connectionChanged()
{
    KiteCommsThread *worker = m_parts.worker;
    const int mode = worker->usbCommsMode();
    // Each connection of a unit is identified once its versions are read
    // again; the window has just shown them as being retrieved.
    m_awaitingIdentity = worker->isConnected() && (mode == Info::ApiDevice || mode == Info::Radio1Device);
    // An ApiDevice is left to deviceInfoChanged(), since followUnit() ignores it until its serial
    // is read.
    if (mode == Info::DfuBootloader || mode == Info::Radio1Device)
        followUnit();
}

void WindowRecord::deviceInfoChanged(int deviceInfoId)
{
    if (deviceInfoId & Info::InfoModel)
        followUnit();
    identifyWhenRead();
}

void WindowRecord::packageLoaded(const QString &path, const QByteArray &fileBytes)
{
    const FirmwareInfo &info = m_parts.upgradeTab->firmwareInfo();
    // A downloaded package is named as the update service named it.
    const QString name = path.isEmpty() ? QUrl(info.latestPackageUrl).fileName() : path;
    m_package = RecordPackage::of(name, fileBytes, info.packageVersion);
    if (m_watcher && !runActive())
        m_watcher->setPackage(m_package);
}

void WindowRecord::componentLoaded(const QString &name, const QByteArray &image)
{
    // A single image from the console: the run writes it, not the package.
    m_package = RecordPackage::of(name, image, QString());
    if (m_watcher && !runActive())
        m_watcher->setPackage(m_package);
}

void WindowRecord::settingPosted(int requestBit, const QString &key, const QString &before, const QString &after)
{
    followUnit();
    // A second post with the same bit before the result replaces the first, leaving one entry to
    // write.
    m_pending.insert(requestBit, {key, before, after});
}

void WindowRecord::setFinished(bool succeeded, int deviceInfoId)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // One report can settle several requests: with bits 1 and 4 pending, 5 finishes both and 4
        // only the second.
        if (!(it.key() & deviceInfoId)) {
            ++it;
            continue;
        }
        if (m_watcher)
            m_watcher->settingChanged(it->key, it->before, it->after, succeeded,
                                      succeeded ? QString() : QStringLiteral("Failed to apply setting"));
        // erase() returns the next entry, so the loop must not advance again here. The entry goes
        // even when there is no watcher to tell.
        it = m_pending.erase(it);
    }
}

void WindowRecord::lutPresetsRestored(bool succeeded, const QString &failure)
{
    followUnit();
    if (m_watcher)
        m_watcher->lutPresetsRestored(succeeded, failure);
}

void WindowRecord::fillDialog()
{
    const QString shown = ServiceRecord::shownLocation(location());
    if (!m_watcher) {
        m_dialog->showNothing(QStringLiteral("No unit has been identified yet."), shown);
        return;
    }
    ServiceRecord *r = record();
    if (!r->isOpen()) {
        m_dialog->showNothing(QStringLiteral("The service record cannot be opened: %1.").arg(r->errorText()), shown);
        return;
    }
    const RecordUnit &unit = m_watcher->unit();
    RecordFilter filter;
    // Selects rows by the same identity rule as sameUnit(): serial with revision, or the port
    // while the serial is 0.
    if (unit.serial != 0) {
        filter.serial = unit.serial;
        filter.revision = unit.revision;
    } else {
        filter.port = unit.port;
    }
    // Tells a failed read apart from a unit that simply has no rows yet.
    bool ok = false;
    const QList<RecordEntry> entries = r->events(filter, &ok);
    if (!ok) {
        m_dialog->showNothing(QStringLiteral("The service record cannot be read: %1.").arg(r->errorText()), shown);
        return;
    }
    m_dialog->showEvents(unitText(unit), entries, shown);
}

void WindowRecord::showRecord()
{
    // Created once and reused; the parent window owns it.
    if (!m_dialog) {
        m_dialog = new ServiceRecordDialog(m_parts.window);
        m_dialog->setLog(m_parts.log);
    }
    followUnit();
    // Must come before exec(), which blocks until the dialog is closed.
    fillDialog();
    m_dialog->exec();
}
