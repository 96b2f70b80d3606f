/*
 * Holds the table of upgrade rows and answers questions about it. A caller walks the rows from
 * begin to end and calls a row's writer, which hands the image to the API commands, the radio link
 * or the DFU tool. The mask functions fold the rows of a road into request bits. Array position is
 * the run order, and upgradeBitsAfter() depends on it too.
 */
#include "upgradesteps.h"

#include "apicommands.h"
#include "dfutool.h"
#include "logsink.h"
#include "radiolink.h"

#include <QTemporaryFile>

using namespace kite;

namespace {

// The pointer borrows the array's own buffer, so the array must outlive the write; callers test
// for a null image first.
const uint8_t *bytesOf(const QByteArray *image)
{
    return reinterpret_cast<const uint8_t *>(image->constData());
}

// ------------------------------------------------------------ the writers

int writeControllerThroughApi(StepTools &tools, const QByteArray *image, const QByteArray *,
                              ImageWriteProgress &report)
{
    return image ? tools.commands.writeControllerImage(bytesOf(image), image->size(), report) : 1;
}

int writeVideoProcessor(StepTools &tools, const QByteArray *image, const QByteArray *, ImageWriteProgress &report)
{
    return image ? tools.commands.writeVideoProcessorImage(bytesOf(image), image->size(), report) : 1;
}

int writeUsbDriver(StepTools &tools, const QByteArray *image, const QByteArray *, ImageWriteProgress &report)
{
    return image ? tools.commands.writeUsbDriverImage(bytesOf(image), image->size(), report) : 1;
}

// Unlike the API writers, the radio ones pass a null image on unchecked, so RadioLink's result
// decides the step.
int writeRadioApplication(StepTools &tools, const QByteArray *image, const QByteArray *loader,
                          ImageWriteProgress &report)
{
    return tools.radio.upgradeApplication(image, loader, report);
}

int writeRadioMac(StepTools &tools, const QByteArray *image, const QByteArray *, ImageWriteProgress &report)
{
    return tools.radio.upgradeMac(image, report);
}

int writeRadioStorage(StepTools &tools, const QByteArray *script, const QByteArray *, ImageWriteProgress &report)
{
    return tools.radio.upgradeStorage(script, report);
}

// The controller in its bootloader: the image as the tool takes it, in a
// temporary file that goes with the step.  The sequencer has checked the
// image before the bootloader was awaited.
int writeControllerThroughDfuTool(StepTools &tools, const QByteArray *image, const QByteArray *,
                                  ImageWriteProgress &report)
{
    if (!image)
        return 1;
    const qint64 size = image->size();
    QTemporaryFile file;
    if (!file.open()) {
        if (tools.inBootloader)
            tools.log.log(QStringLiteral("Failed to open QTemporaryFile\n"));
        return 1;
    }
    const QByteArray hex = dfuToolInput(*image).hex;
    // The tool gets only the file's name, so flush() must push the buffered bytes out first; a
    // short write ends the step before any flashing.
    const bool written = file.write(hex) == hex.size() && file.flush();
    // Progress counts image bytes, not hex text, and has two points: a 1000-byte image reports 0
    // of 1000, then 1000 of 1000 once the tool has returned 0.
    report.progress(0, size);
    if (!written || tools.dfuTool.flashControllerWithDfuTool(file.fileName()) != 0)
        return 1;
    report.progress(size, size);
    return 0;
}

// ------------------------------------------------------------ the table

constexpr unsigned Api = UpgradeStep::SecondGeneration;
constexpr unsigned Kite = UpgradeStep::FirstGeneration;

// Both controller rows write the same image under different ids. Ids are ORed into masks, so a new
// row needs a bit no other row uses.
const UpgradeStep kSteps[] = {
    {FileControllerDfu, QStringLiteral("Upgrade Status - starting XMega upgrade via DFU-Programmer\n"),
     &UpgradeImages::controller, nullptr, writeControllerThroughDfuTool, Api | Kite, true, 0, false, false, 0,
     UpgradeStep::Reconnect, 5},
    {FileControllerApi, QStringLiteral("Upgrade Status - starting XMega upgrade\n"), &UpgradeImages::controller,
     nullptr, writeControllerThroughApi, Api, false, 0, false, false, DeviceState::ControllerVersion,
     UpgradeStep::Nothing, 0},
    {FileVideoProcessor, QStringLiteral("Upgrade Status - starting FPGA upgrade\n"), &UpgradeImages::videoProcessor,
     nullptr, writeVideoProcessor, Api, false, 0, true, true, DeviceState::VideoProcessorVersion,
     UpgradeStep::RestartIfMoreFollow, 9},
    {FileUsbDriver, QStringLiteral("Upgrade Status - starting FX3 upgrade\n"), &UpgradeImages::usbDriver, nullptr,
     writeUsbDriver, Api, false, 0, false, false, DeviceState::UsbDriverVersion, UpgradeStep::Nothing, 0},
    {FileRadio1, QStringLiteral("Upgrade Status - starting APP upgrade\n"), &UpgradeImages::radio1,
     &UpgradeImages::radio1Loader, writeRadioApplication, Api | Kite, false, 0, false, false,
     DeviceState::Radio1Version, UpgradeStep::Nothing, 0},
    // The radio takes its time to be ready for the MAC after what came before.
    {FileRadio2, QStringLiteral("Upgrade Status - starting MAC upgrade\n"), &UpgradeImages::radio2, nullptr,
     writeRadioMac, Api | Kite, false, 5000, false, false, DeviceState::Radio2Version, UpgradeStep::Nothing, 0},
    {FileStorage, QStringLiteral("Upgrade Status - starting Storage upgrade\n"), &UpgradeImages::storage, nullptr,
     writeRadioStorage, Api | Kite, false, 0, false, false, 0, UpgradeStep::Nothing, 0},
};

}  // namespace

const UpgradeStep *upgradeStepsBegin() { return std::begin(kSteps); }
const UpgradeStep *upgradeStepsEnd() { return std::end(kSteps); }

const UpgradeStep *upgradeStep(int fileId)
{
    // Ids are compared whole, not as masks; an id without a row gives null.
    for (const UpgradeStep &step : kSteps)
        if (step.fileId == fileId)
            return &step;
    return nullptr;
}

quint32 upgradeStepBits(unsigned road)
{
    quint32 bits = 0;
    // One shared bit is enough: FirstGeneration (2) matches Api | Kite (3) but not Api (1).
    for (const UpgradeStep &step : kSteps)
        if (step.roads & road)
            bits |= quint32(step.fileId);
    return bits;
}

// `step` must be a row of kSteps itself, not a copy, because the walk starts from its address.
// After the video processor row, SecondGeneration gives the USB driver, both radio and the storage
// bits, while FirstGeneration leaves out the USB driver. The last row gives 0.
quint32 upgradeBitsAfter(const UpgradeStep &step, unsigned road)
{
    quint32 bits = 0;
    for (const UpgradeStep *later = &step + 1; later != std::end(kSteps); ++later)
        if (later->roads & road)
            bits |= quint32(later->fileId);
    return bits;
}
