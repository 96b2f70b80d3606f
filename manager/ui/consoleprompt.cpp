#include "consoleprompt.h"

#include "kitecommsthread.h"
#include "modelcatalogue.h"
#include "settingstab.h"
#include "upgradetab.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QSettings>
#include <QStringList>

namespace {

const QString Prefix = QStringLiteral("Send Message - ");
const QString ManagerConfiguration = QStringLiteral("Manager Configuration");

// Serial numbers are model id x 100000 in 32 bits.
constexpr int MaxOverrideModelId = 42949;

// The words that load one component file into the Upgrade tab.
struct FileWord {
    // Compared with the lower-cased input line, so it must be written in lower case to match.
    const char *word;
    FirmwareComponent component;
    const char *name;    // the entry and its version text
    const char *filter;
    const char *loaded;  // the information box
};

// runConsoleLine walks this table before it tests the other words, so a further component needs
// only a new row here.
const FileWord FileWords[] = {
    {"loadfilexmega", FirmwareComponent::Controller, "XMEGA", "Xmega Files (*.bin);;All Files (*.*)",
     "XMega File has loaded successfully!"},
    {"loadfilefpga", FirmwareComponent::VideoProcessor, "FPGA", "FPGA Files (*.rpd);;All Files (*.*)",
     "FPGA File has loaded successfully!"},
    {"loadfilefx3", FirmwareComponent::UsbDriver, "FX3", "FX3 Files (*.img);;All Files (*.*)",
     "FX3 File has loaded successfully!"},
    {"loadfileapp", FirmwareComponent::Radio1, "APP", "APP Files (*.hex);;All Files (*.*)",
     "APP File has loaded successfully!"},
    {"loadfilemac", FirmwareComponent::Radio2, "MAC", "MAC Files (*.alf);;All Files (*.*)",
     "MAC File has loaded successfully!"},
    {"loadfilestorage", FirmwareComponent::Storage, "STORAGE", "Storage Files (*.ini);;All Files (*.*)",
     "STORAGE File has loaded successfully!"},
};

// The caller flips its switch first and passes the new state: "selectfrequencies" with true gives
// Send Message - "selectfrequencies": Now turned on!
QString turned(const QString &word, bool on)
{
    return Prefix + QLatin1Char('"') + word + QLatin1Char('"')
        + (on ? QStringLiteral(": Now turned on!\n") : QStringLiteral(": Now turned off!\n"));
}

// Both limits are inclusive and blanks around the number are accepted, so " 12 " gives 12. Text
// that is no decimal number, or is out of range, returns false and leaves *value untouched.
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

ConsolePrompt::ConsolePrompt(const Parts &parts) : m_parts(parts), m_worker(parts.worker) {}

void ConsolePrompt::prompt()
{
    bool ok = false;
    const QString text = QInputDialog::getText(m_parts.window, QStringLiteral("Enter Message"), QStringLiteral("Message:"),
                                               QLineEdit::Normal, m_lastConsoleLine, &ok,
                                               Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    if (!ok)
        return;
    m_lastConsoleLine = text.trimmed();
    runLine(m_lastConsoleLine);
}

void ConsolePrompt::runLine(const QString &line)
{
    const QString word = line.toLower();
    for (const FileWord &file : FileWords) {
        if (word == QLatin1String(file.word)) {
            loadComponentFile(file.component, QLatin1String(file.name), QLatin1String(file.filter),
                              QLatin1String(file.loaded));
            return;
        }
    }
    if (word == QLatin1String("screencontrols")) {
        const bool shown = m_parts.screenControlsShown();
        m_parts.showScreenControls(!shown);
        if (shown) {
            m_parts.log(Prefix + QStringLiteral("\"screencontrols\": Screen controls are no longer available.\n"));
            QMessageBox::information(m_parts.window, ManagerConfiguration,
                                     QStringLiteral("Screen controls are no longer available!"));
        } else {
            m_parts.log(Prefix + QStringLiteral("\"screencontrols\": Screen controls are now available.\n"));
            QMessageBox::information(m_parts.window, ManagerConfiguration,
                                     QStringLiteral("Screen controls are now available!"));
        }
        return;
    }
    if (word == QLatin1String("softwareversion")) {
        QFile version(QStringLiteral(":/myresources/VERSION"));
        const QString text = version.open(QIODevice::ReadOnly) ? QString::fromUtf8(version.readAll()) : QString();
        m_parts.log(Prefix + QStringLiteral("\"softwareversion\": ") + text + QLatin1Char('\n'));
        return;
    }
    if (word == QLatin1String("frequenciesalwayscheckable")) {
        m_frequenciesAlwaysCheckable = !m_frequenciesAlwaysCheckable;
        m_parts.log(turned(word, m_frequenciesAlwaysCheckable));
        return;
    }
    if (word == QLatin1String("selectfrequencies")) {
        const bool on = !m_parts.settings->selectFrequenciesSwitch();
        m_parts.settings->setSelectFrequenciesSwitch(on);
        m_parts.log(turned(word, on));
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
        QMessageBox::warning(m_parts.window, QStringLiteral("Lumetra Device Controls"),
                             QStringLiteral("Error - Cannot communicate with device."));
        return;
    }
    m_parts.settings->showRequestBusy(QStringLiteral("Lumetra Device Send Message"), QStringLiteral("Sending message..."),
                                Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    m_worker->requestConsoleCommand(line);
}

void ConsolePrompt::modelInfoOverrideLine(const QString &line, const QString &value)
{
    const QString head = Prefix + QStringLiteral("\"modelinfooverride\": ");
    const QStringList items = value.split(QLatin1Char(','));
    if (items.size() == 1 && items.at(0).trimmed() == QLatin1String("off")) {
        m_worker->setModelInfoOverride(ModelInfo(), false);
        m_parts.log(head + QStringLiteral("Model info override has been turned off!\n"));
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
        m_parts.log(head + QStringLiteral("Model info override enabled with Model=%1 and HW-Rev=%2!\n")
                               .arg(modelId)
                               .arg(revision));
        // The window lays itself out for the model it is now told of.
        m_parts.modelChanged();
        return;
    }
    m_parts.log(Prefix + QLatin1Char('"') + line + QStringLiteral("\": Unrecognized request!\n"));
}

void ConsolePrompt::loadComponentFile(FirmwareComponent component, const QString &name, const QString &filter,
                                      const QString &loadedText)
{
    QSettings settings(QStringLiteral("Norvane"), QStringLiteral("KiteManager"));
    settings.beginGroup(QStringLiteral("Settings"));
    const QString path = QFileDialog::getOpenFileName(
        m_parts.window, QStringLiteral("Open File"), settings.value(QStringLiteral("PackageFileLocation")).toString(), filter);
    if (path.isEmpty())
        return;
    settings.setValue(QStringLiteral("PackageFileLocation"), QFileInfo(path).absolutePath());
    const QString title = QStringLiteral("File Load Status");
    if (!QFileInfo(path).exists()) {
        QMessageBox::warning(m_parts.window, title, QStringLiteral("Error - File does not exist!"));
        return;
    }
    // Nothing counts as loaded unless the whole file is there.
    QByteArray image;
    if (!UpgradeTab::readLoadableFile(path, &image)
        || !m_parts.upgradeTab->loadSingleComponent(component, name, image)) {
        QMessageBox::warning(m_parts.window, title, QStringLiteral("Error - File could not be loaded!"));
        return;
    }
    QMessageBox::information(m_parts.window, QStringLiteral("Load Status"), loadedText);
}
