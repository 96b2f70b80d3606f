/*
 * Lets the operator choose between several plugged-in units and shows which one the window drives.
 * refresh() copies the worker's unit list, compares the wanted entries with those in the combo box
 * and rebuilds them only on a difference. picked() maps the chosen index back to that copied list
 * and passes the port to the worker, so list rows and m_units must keep the same order. With fewer
 * than two units the box gives way to the logo.
 */
#include "unitchooser.h"

#include "kitecommsthread.h"
#include "modelcatalogue.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QStandardItemModel>

#include <algorithm>

namespace {

const QString Separator = QStringLiteral(" \u00b7 ");

}  // namespace

UnitChooser::UnitChooser(const Parts &parts, QObject *parent) : QObject(parent), m(parts)
{
    // QComboBox emits activated only for a choice by the user, so setCurrentIndex() in refresh()
    // does not lead back into picked().
    connect(m.list, QOverload<int>::of(&QComboBox::activated), this, &UnitChooser::picked);
    m.box->hide();
}

QString UnitChooser::holderText(const UnitEntry &unit)
{
    return unit.heldBy > 0 ? QStringLiteral("in use by process %1").arg(unit.heldBy)
                           : QStringLiteral("in use by another program");
}

// The serial is taken from the first source that has one: the identity of the driven unit, then
// the unit's own entry, then the note left by its holder. A serial of 0 means unknown, and the
// entry then describes the unit by its state or generation.
QString UnitChooser::entryText(const UnitEntry &unit, const ModelInfo *driven)
{
    QStringList parts{QString::fromStdString(unit.port)};
    uint32_t serial = 0;
    uint8_t revision = 0;
    if (driven && driven->serialNumber != 0) {
        serial = driven->serialNumber;
        revision = driven->hwRevision;
    } else if (unit.identified) {
        serial = unit.serial;
        revision = unit.revision;
    } else if (unit.state == UnitEntry::Busy && !unit.heldSerial.empty()) {
        // What its holder wrote down of it.
        UnitChoice held;
        if (parseUnitChoice(unit.heldSerial, &held) && held.serial != 0) {
            serial = held.serial;
            revision = held.revision;
        }
    }
    // The model number is the serial without its last five digits: 1200345 / 100000 gives 12.
    if (serial != 0)
        parts << modelDisplayName(int(serial / 100000u)) << serialText(serial, revision);
    else if (unit.state == UnitEntry::Bootloader)
        parts << QStringLiteral("controller bootloader");
    else if (unit.generation == 1)
        parts << QStringLiteral("first-generation device");
    else if (unit.state == UnitEntry::Unreachable)
        parts << QStringLiteral("not answering");
    else if (unit.state != UnitEntry::Busy)
        parts << QStringLiteral("Lumetra device");
    // Added after any identity, so a busy unit with a known serial still shows its model and
    // serial.
    if (unit.state == UnitEntry::Busy)
        parts << QStringLiteral("busy");
    return parts.join(Separator);
}

// Returns -1 when the worker drives no unit or its port is not in the list. The test for an empty
// port keeps it from matching an entry without one.
int UnitChooser::drivenIndex() const
{
    const std::string driven = m.worker->unitPort().toStdString();
    for (size_t i = 0; i < m_units.size(); ++i) {
        if (!driven.empty() && m_units[i].port == driven)
            return int(i);
    }
    return -1;
}

void UnitChooser::refresh()
{
    m_units = m.worker->units();
    const bool several = m_units.size() >= 2;
    const bool running = m.jobRunning && m.jobRunning();
    if (!several) {
        const bool pickedHere = std::any_of(m_units.begin(), m_units.end(),
                                            [this](const UnitEntry &u) { return u.port == m_pickedPort; });
        // The unit picked is gone: the window drives the first unit again.
        if (!m_pickedPort.empty() && !pickedHere && !running) {
            // Cleared along with the choice, so that the next refresh does not reset the worker
            // again. While a job runs, both steps are left to a later refresh.
            m_pickedPort.clear();
            m.worker->setUnitChoice(UnitChoice());
        }
        m.box->hide();
        m.logo->show();
        return;
    }
    m.logo->hide();
    m.box->show();

    const int driven = drivenIndex();
    ModelInfo identity = m.worker->modelInfo();
    // The worker's model data describes the driven unit only under these conditions. With an
    // overridden model, the entry falls back on what the unit list knows.
    const bool identityRead = m.worker->isConnected() && m.worker->usbCommsMode() == KiteCommsThread::ApiDevice
                              && !m.worker->modelInfoOverridden();
    // The first two lists run parallel to m_units, with an empty holder for a free unit. The third
    // has entries for busy units only.
    QStringList texts, holders, busy;
    for (size_t i = 0; i < m_units.size(); ++i) {
        const UnitEntry &unit = m_units[i];
        const bool isDriven = int(i) == driven && identityRead;
        texts << entryText(unit, isDriven ? &identity : nullptr);
        holders << (unit.state == UnitEntry::Busy ? holderText(unit) : QString());
        if (unit.state == UnitEntry::Busy)
            busy << QStringLiteral("%1 %2").arg(QString::fromStdString(unit.port), holders.last());
    }
    // Silences the list until the method returns, since clearing, filling and selecting would
    // otherwise signal index changes.
    const QSignalBlocker blocker(m.list);
    QStringList shown;
    for (int i = 0; i < m.list->count(); ++i)
        shown << m.list->itemText(i) + QLatin1Char('\n') + m.list->itemData(i, Qt::ToolTipRole).toString();
    // The tooltip is part of the comparison, so a change of holder alone also causes a rebuild.
    QStringList wanted;
    for (int i = 0; i < texts.size(); ++i)
        wanted << texts[i] + QLatin1Char('\n') + holders[i];
    // An open list is left alone unless what it shows has changed.
    if (shown != wanted) {
        m.list->clear();
        for (int i = 0; i < texts.size(); ++i) {
            m.list->addItem(texts[i]);
            if (holders[i].isEmpty())
                continue;
            // Another process or program drives it: it cannot be chosen.
            if (auto *model = qobject_cast<QStandardItemModel *>(m.list->model())) {
                if (QStandardItem *item = model->item(i))
                    item->setEnabled(false);
            }
            m.list->setItemData(i, holders[i], Qt::ToolTipRole);
        }
    }
    // With no driven unit, the unit already chosen is selected instead. If that is not listed
    // either, the index stays -1 and the box shows no selection.
    int current = driven;
    if (current < 0) {
        const std::string chosen = m.worker->unitChoice().port;
        for (size_t i = 0; i < m_units.size(); ++i) {
            if (!chosen.empty() && m_units[i].port == chosen)
                current = int(i);
        }
    }
    m.list->setCurrentIndex(current);
    // The open list shows whole entries even where the box cuts them.
    m.list->view()->setMinimumWidth(m.list->view()->sizeHintForColumn(0) + 8);
    m.list->setEnabled(!running);

    // The worker's own message comes first, then a single busy unit by name, then a count. With
    // three units of which two are busy, the text is "2 devices are in use elsewhere".
    const QString inUse = m.worker->unitInUse();
    QString state;
    if (!inUse.isEmpty())
        state = inUse.left(1).toUpper() + inUse.mid(1);
    else if (busy.size() == 1)
        state = busy.first().left(1).toUpper() + busy.first().mid(1);
    else if (!busy.isEmpty())
        state = QStringLiteral("%1 devices are in use elsewhere").arg(busy.size());
    else
        state = QStringLiteral("%1 devices plugged in").arg(m_units.size());
    m.state->setText(state);
    m.state->setToolTip(busy.join(QLatin1Char('\n')));
}

void UnitChooser::picked(int index)
{
    if (index < 0 || size_t(index) >= m_units.size())
        return;
    const UnitEntry &unit = m_units[size_t(index)];
    // The combo box has already moved to the clicked entry, so refresh() is called to set it back.
    if (unit.state == UnitEntry::Busy || (m.jobRunning && m.jobRunning())) {
        refresh();
        return;
    }
    // Choosing the unit already driven does nothing while it is connected. Without a connection,
    // the choice is passed on again.
    if (unit.port == m.worker->unitPort().toStdString() && m.worker->isConnected())
        return;
    // Remembered so that refresh() can notice when this unit is unplugged and drop the choice.
    m_pickedPort = unit.port;
    UnitChoice choice;
    choice.port = unit.port;
    m.worker->setUnitChoice(choice);
    m.log(QStringLiteral("Connection Status - Switching to the Lumetra device on port %1.\n")
              .arg(QString::fromStdString(unit.port)));
}
