// The diagnostic console's window side: the prompt behind "Send
// Message...", the words the window answers itself (hidden options, the
// model override), and the lines it posts to the worker.
#include "updatesdialog.h"
#include "ui_updatesdialog.h"

#include "kitecommsthread.h"
#include "modelcatalogue.h"

#include <QFile>
#include <QInputDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTabWidget>

namespace {

const QString Prefix = QStringLiteral("Send Message - ");
const QString ScreenControlsTitle = QStringLiteral("Screen Controls");
const QString ManagerConfiguration = QStringLiteral("Manager Configuration");

// Serial numbers are model id x 100000 in 32 bits.
constexpr int MaxOverrideModelId = 42949;

QString turned(const QString &word, bool on)
{
    return Prefix + QLatin1Char('"') + word + QLatin1Char('"')
        + (on ? QStringLiteral(": Now turned on!\n") : QStringLiteral(": Now turned off!\n"));
}

bool decimal(const QString &text, int min, int max, int *value)
{
    bool ok = false;
    const int number = text.trimmed().toInt(&ok, 10);
    if (!ok || number < min || number > max)
        return false;
    *value = number;
    return true;
}

}  // namespace

void updatesdialog::on_sendMessageBtn_clicked()
{
    bool ok = false;
    const QString text = QInputDialog::getText(this, QStringLiteral("Enter Message"), QStringLiteral("Message:"),
                                               QLineEdit::Normal, m_lastConsoleLine, &ok,
                                               Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    if (!ok)
        return;
    m_lastConsoleLine = text.trimmed();
    runConsoleLine(m_lastConsoleLine);
}

void updatesdialog::runConsoleLine(const QString &line)
{
    const QString word = line.toLower();
    if (word == QLatin1String("screencontrols")) {
        const bool shown = screenControlsTabShown();
        showScreenControlsTab(!shown);
        if (shown) {
            appendDebugOutput(Prefix + QStringLiteral("\"screencontrols\": Screen controls are no longer available.\n"));
            QMessageBox::information(this, ManagerConfiguration, QStringLiteral("Screen controls are no longer available!"));
        } else {
            appendDebugOutput(Prefix + QStringLiteral("\"screencontrols\": Screen controls are now available.\n"));
            QMessageBox::information(this, ManagerConfiguration, QStringLiteral("Screen controls are now available!"));
        }
        return;
    }
    if (word == QLatin1String("softwareversion")) {
        QFile version(QStringLiteral(":/myresources/VERSION"));
        const QString text = version.open(QIODevice::ReadOnly) ? QString::fromUtf8(version.readAll()) : QString();
        appendDebugOutput(Prefix + QStringLiteral("\"softwareversion\": ") + text + QLatin1Char('\n'));
        return;
    }
    if (word == QLatin1String("frequenciesalwayscheckable")) {
        m_frequenciesAlwaysCheckable = !m_frequenciesAlwaysCheckable;
        appendDebugOutput(turned(word, m_frequenciesAlwaysCheckable));
        return;
    }
    if (word == QLatin1String("selectfrequencies")) {
        setSelectFrequenciesSwitch(!m_selectFrequenciesSwitch);
        appendDebugOutput(turned(word, m_selectFrequenciesSwitch));
        return;
    }

    const QStringList sides = word.split(QLatin1Char('='));
    if (sides.size() == 2 && sides.at(0).trimmed() == QLatin1String("modelinfooverride")) {
        modelInfoOverrideLine(line, sides.at(1));
        return;
    }

    // Everything else is the device's: only while the radio answers.
    const QByteArray radio = m_worker->radioVersions();
    if (!m_worker->isConnected() || radio.isEmpty() || quint8(radio.at(0)) == 0) {
        QMessageBox::warning(this, QStringLiteral("Lumetra Device Controls"),
                             QStringLiteral("Error - Cannot communicate with device."));
        return;
    }
    showBusyDialog(QStringLiteral("Lumetra Device Send Message"), QStringLiteral("Sending message..."),
                   Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_worker->requestConsoleCommand(line);
}

void updatesdialog::modelInfoOverrideLine(const QString &line, const QString &value)
{
    const QString head = Prefix + QStringLiteral("\"modelinfooverride\": ");
    const QStringList items = value.split(QLatin1Char(','));
    if (items.size() == 1 && items.at(0).trimmed() == QLatin1String("off")) {
        m_worker->setModelInfoOverride(ModelInfo(), false);
        appendDebugOutput(head + QStringLiteral("Model info override has been turned off!\n"));
        return;
    }
    int modelId = 0;
    int revision = 0;
    if (items.size() == 2 && decimal(items.at(0), 0, MaxOverrideModelId, &modelId)
        && decimal(items.at(1), 0, 255, &revision)) {
        ModelInfo record;
        record.modelId = modelId;
        record.serialNumber = quint32(modelId) * 100000u;
        record.hwRevision = quint8(revision);
        m_worker->setModelInfoOverride(record, true);
        appendDebugOutput(head + QStringLiteral("Model info override enabled with Model=%1 and HW-Rev=%2!\n")
                                     .arg(modelId)
                                     .arg(revision));
        // The window lays itself out for the model it is now told of.
        deviceInfoChanged(KiteCommsThread::InfoModel);
        return;
    }
    appendDebugOutput(Prefix + QLatin1Char('"') + line + QStringLiteral("\": Unrecognized request!\n"));
}

bool updatesdialog::screenControlsTabShown() const
{
    const QTabWidget *tabs = ui->kiteOptionsTabs;
    for (int i = 0; i < tabs->count(); ++i)
        if (tabs->tabText(i) == ScreenControlsTitle)
            return true;
    return false;
}
