#pragma once

#include "downloadmanager.h"
#include "packagecontainer.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

// Components a package can carry, with their manifest keys.
enum class FirmwareComponent {
    Controller,      // "xmega"
    VideoProcessor,  // "fpga"
    UsbDriver,       // "fx3"
    Radio1,          // "amimonapp"
    Radio2,          // "amimonmac"
    Storage,         // "amimonstorage"
    Radio1Loader,    // "amimonappupgradestorage"
};
constexpr int kFirmwareComponentCount = 7;

QString componentManifestKey(FirmwareComponent component);
// The component's name for people and scripts: `kitectl upgrade --only`,
// its output and the service record's keys ("controller", "video-processor",
// "usb-driver", "radio1", "radio2", "storage"; the loader by its manifest key).
const char *componentCommandName(FirmwareComponent component);

// One model and revision range a package serves.
struct ModelSupport
{
    int32_t modelId = 0;
    uint8_t firstRevision = 0;
    uint8_t lastRevision = 0;
    QStringList componentTexts;
};

// Revision range text appended to the model's display name.
QString supportRangeText(uint8_t firstRevision, uint8_t lastRevision);
// Display name and range text of a record, as the package tree lists it.
QString supportText(const ModelSupport &support);

// The current-version text of a component from the bytes the device
// reported: dotted numbers ("%d.%d" for the controller, three for the
// others); Radio 2 as four numbers on a second-generation link and three
// otherwise, "0.0.0.0"/"0.0.0" for a first number above 9.  `present`
// false (the model has no such component) gives "N/A".
QString reportedVersionText(FirmwareComponent component, const QByteArray &bytes, bool secondGeneration,
                            bool present = true);
// The text the upgrade table shows for a current version: all zeros read
// "Not programmed", or "Unknown" for the radio and USB driver while the
// video processor itself is not programmed.
QString shownVersionText(FirmwareComponent component, const QString &current, const QString &videoProcessorCurrent);

// Whether the device's component counts as up to date against the plan.
bool isComponentUpToDate(FirmwareComponent component, const QString &current, const QString &planned);

struct ComponentPlan
{
    QString plannedVersion;
    QString plannedFile;
    QString currentVersion; // not used for the loader script
};

// Radio components the upgrade wizard picks on its own.
struct AutomaticSelection
{
    bool radio1 = false;
    bool radio1Loader = false; // Radio 1 goes with its loader script
    bool radio2 = false;
    bool storage = false;
};

// The window's record of the loaded package, its manifest and the component
// plan for the connected device.
class FirmwareInfo
{
public:
    // The service addresses and the package key come from the deployment.
    FirmwareInfo();

    QString updateServiceUrl;
    QString downloadsPageUrl;
    QString latestPackageUrl;
    QString packageVersion;
    QString packageDescription;
    QString packageType;
    QString latestPackageVersion;
    QString modelName;
    QString serialText;
    ComponentPlan components[kFirmwareComponentCount];
    QList<PackageEntry> entries;
    QList<ModelSupport> supportList;
    // PEM public key packages must be signed with; empty: not checked.
    QByteArray packagePublicKey;

    ComponentPlan &component(FirmwareComponent c) { return components[int(c)]; }
    const ComponentPlan &component(FirmwareComponent c) const { return components[int(c)]; }

    // Reads type, version and description and rebuilds the support list;
    // false unless the package type is "upgrade" (any case).
    bool parsePackageManifest(const QByteArray &manifest);
    bool isDeviceSupported(int modelId, uint8_t revision) const;
    // Fills the plan for a device; fields it does not reach keep their values.
    void planComponents(const QByteArray &manifest, int modelId, uint8_t revision);
    // Newest version and address of an item from the update service's
    // answer; both are overwritten, with empty texts where the answer has none.
    bool readUpdateAnswer(const QByteArray &answer, DM_PACKAGE package);
    // First entry with that name and non-empty data, or null.
    const PackageEntry *findPackageEntry(const QString &name) const;

    // What a package load clears before reading: the package version and
    // the six planned versions.
    void clearForPackageLoad();
    // What a change of the device's identity clears: the whole plan.
    void clearPlan();

    // usbCommsMode: 1 second-generation, 2 first-generation, 3 bootloader.
    AutomaticSelection automaticSelection(int usbCommsMode) const;
    // The same, judged by another up-to-date test (the window compares the
    // texts its table shows).
    AutomaticSelection automaticSelection(int usbCommsMode,
                                          const std::function<bool(FirmwareComponent)> &upToDate) const;
    bool isUpToDate(FirmwareComponent c) const
    {
        return isComponentUpToDate(c, component(c).currentVersion, component(c).plannedVersion);
    }
};
