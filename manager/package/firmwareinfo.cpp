/*
 * Turns a package manifest and the update service's JSON answer into the records the program works
 * with: the models a package serves, the version and file planned for each component, and the
 * radio parts to pick automatically. The package's files must be in `entries` before the manifest
 * is parsed or planned, because both steps look files up there: one to mark absent files in its
 * texts, the other to drop components it cannot install. The automatic selection then weighs the
 * plan against the current versions. JSON is read leniently: text that does not parse, or a field
 * that is absent, gives empty values.
 */
#include "firmwareinfo.h"

#include "modelcatalogue.h"
#include "packagesettings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>

namespace {

// Keys in ascending code-unit order: the order in which a manifest is read.
QStringList sortedKeys(const QJsonObject &object)
{
    QStringList keys = object.keys();
    // The order decides which key wins in planComponents: with the keys "B" and "A-C", revision 2
    // falls in both and gets "A-C", which sorts first.
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) { return a < b; });
    return keys;
}

QJsonObject manifestObject(const QByteArray &manifest)
{
    return QJsonDocument::fromJson(manifest).object(); // unparsable: empty
}

// A text that is not a whole decimal number leaves 0 in `value`, so the result has to be checked
// before the number is used.
bool readNumber(const QString &part, int *value)
{
    bool ok = false;
    *value = part.toInt(&ok, 10);
    return ok;
}

// '@' gives 0, 'A' gives 1 and 'Z' gives 26, with lower case treated like upper case; any other
// character gives -1.
int revisionCode(QChar c)
{
    const ushort u = c.toUpper().unicode();
    return (u >= '@' && u <= 'Z') ? int(u) - 0x40 : -1;
}

// First and last revision of a revision key; false for an ignored key.
bool revisionRange(const QString &key, int *first, int *last)
{
    if (key.size() == 1) {
        *first = *last = revisionCode(key[0]);
        return *first >= 0;
    }
    // "A-C" gives 1 to 3. The middle character is not looked at, so any separator does.
    if (key.size() == 3) {
        *first = revisionCode(key[0]);
        *last = revisionCode(key[2]);
        return *first >= 0 && *last >= 0;
    }
    return false;
}

// Indexed by the FirmwareComponent value, so the order here must follow the enum.
const char *const kKeys[kFirmwareComponentCount] = {
    "xmega", "fpga", "fx3", "amimonapp", "amimonmac", "amimonstorage", "amimonappupgradestorage",
};

QString stringField(const QJsonObject &revision, FirmwareComponent c, const char *field)
{
    // A missing step in this chain yields an empty object and finally an empty string, so callers
    // see an absent component and an empty field alike.
    return revision.value(QLatin1String(kKeys[int(c)])).toObject().value(QLatin1String(field)).toString();
}

// Builds one text for each component that has a version, such as "( Controller: 1.2 - No File! )"
// when the package lacks the named file. It depends on `info.entries` being filled already.
QStringList componentTexts(const FirmwareInfo &info, const QJsonObject &revision)
{
    struct Labelled {
        FirmwareComponent component;
        const char *label;
    };
    static const Labelled kOrder[] = {
        {FirmwareComponent::Controller, "Controller"},
        {FirmwareComponent::VideoProcessor, "Video Processor"},
        {FirmwareComponent::UsbDriver, "USB Driver"},
        {FirmwareComponent::Radio1, "Radio 1"},
        {FirmwareComponent::Radio2, "Radio 2"},
        {FirmwareComponent::Storage, "Storage"},
    };
    QStringList texts;
    for (const Labelled &l : kOrder) {
        const QString version = stringField(revision, l.component, "version");
        if (version.isEmpty())
            continue;
        const bool present = info.findPackageEntry(stringField(revision, l.component, "filename")) != nullptr;
        QString text = QStringLiteral("( %1: %2").arg(QLatin1String(l.label), version);
        if (!present)
            text += QStringLiteral(" - No File!");
        // The loader script has no text of its own; its absence is noted with Radio 1, and only if
        // the manifest names a loader file.
        if (l.component == FirmwareComponent::Radio1) {
            const QString loader = stringField(revision, FirmwareComponent::Radio1Loader, "filename");
            if (!loader.isEmpty() && !info.findPackageEntry(loader))
                text += QStringLiteral(" No Storage File!");
        }
        text += QStringLiteral(" )");
        texts.append(text);
    }
    return texts;
}

QStringList splitDots(const QString &text)
{
    return text.split(QLatin1Char('.'));
}

} // namespace

QString reportedVersionText(FirmwareComponent component, const QByteArray &bytes, bool secondGeneration,
                            bool present)
{
    if (!present)
        return QStringLiteral("N/A");
    // The cast to quint8 keeps bytes above 127 from printing as negative numbers. A report shorter
    // than `count` gives fewer numbers, and an empty one gives an empty text.
    auto dotted = [&bytes](int count) {
        QStringList parts;
        for (int i = 0; i < count && i < bytes.size(); ++i)
            parts << QString::number(quint8(bytes.at(i)));
        return parts.join(QLatin1Char('.'));
    };
    switch (component) {
    case FirmwareComponent::Controller:
        return dotted(2);
    case FirmwareComponent::Radio2:
        if (!bytes.isEmpty() && quint8(bytes.at(0)) > 9)
            return secondGeneration ? QStringLiteral("0.0.0.0") : QStringLiteral("0.0.0");
        return dotted(secondGeneration ? 4 : 3);
    default:
        return dotted(3);
    }
}

QString shownVersionText(FirmwareComponent component, const QString &current, const QString &videoProcessorCurrent)
{
    // Only the exact text "0.0.0" means not programmed; an empty text or "N/A" counts as
    // programmed here.
    const bool videoProgrammed = videoProcessorCurrent != QLatin1String("0.0.0");
    const QString zeros = component == FirmwareComponent::Radio2 ? QStringLiteral("0.0.0.0") : QStringLiteral("0.0.0");
    switch (component) {
    case FirmwareComponent::VideoProcessor:
        return videoProgrammed ? current : QStringLiteral("Not programmed");
    case FirmwareComponent::UsbDriver:
    case FirmwareComponent::Radio1:
    case FirmwareComponent::Radio2:
        if (current != zeros)
            return current;
        return videoProgrammed ? QStringLiteral("Not programmed") : QStringLiteral("Unknown");
    default:
        return current;
    }
}

QString componentManifestKey(FirmwareComponent component)
{
    return QLatin1String(kKeys[int(component)]);
}

const char *componentCommandName(FirmwareComponent component)
{
    // Follows the enum order as kKeys does. The null for the loader makes the function fall back
    // to the manifest key.
    static const char *const names[kFirmwareComponentCount] = {
        "controller", "video-processor", "usb-driver", "radio1", "radio2", "storage", nullptr,
    };
    const char *name = names[int(component)];
    return name ? name : kKeys[int(component)];
}

// The tests run from the special to the general: 0 to 0 is the first revision, 0 to 26 is all of
// them, 0 to 5 has only an upper end, 3 to 26 only a lower one, and 3 to 5 reaches the last line
// with both. Here 26 is the code of 'Z', the highest that revisionCode gives.
QString supportRangeText(uint8_t f, uint8_t l)
{
    const QChar first = revisionLetter(f), last = revisionLetter(l);
    if (f == l)
        return f == 0 ? QStringLiteral(" [ 1st rev ]") : QStringLiteral(" [ rev. %1 ]").arg(first);
    if (f == 0 && l == 26)
        return QStringLiteral(" [ for all revs ]");
    if (f == 0 && l < 26)
        return QStringLiteral(" [ all revs up to %1 ]").arg(last);
    if (f > 0 && l == 26)
        return QStringLiteral(" [ revs %1 and above ]").arg(first);
    return QStringLiteral(" [ revs. %1 to %2 ]").arg(first).arg(last);
}

QString supportText(const ModelSupport &support)
{
    return modelDisplayName(support.modelId) + supportRangeText(support.firstRevision, support.lastRevision);
}

bool isComponentUpToDate(FirmwareComponent component, const QString &current, const QString &planned)
{
    switch (component) {
    case FirmwareComponent::Radio2: {
        const QStringList a = splitDots(current), b = splitDots(planned);
        // A text with fewer than three numbers, such as an empty plan or "N/A", leaves nothing to
        // compare and must not ask for an update.
        if (a.size() < 3 || b.size() < 3)
            return true;
        for (int i = 0; i < 3; ++i) {
            if (a[i] != b[i])
                return false;
        }
        return a.size() < 4 || b.size() < 4 || a[3] == b[3];
    }
    case FirmwareComponent::Storage:
        // Storage is never held to be current, whatever versions are given.
        return false;
    default:
        // This is a test for equal text, not for a newer version: a planned version older than the
        // current one also counts as not up to date.
        return current == planned;
    }
}

FirmwareInfo::FirmwareInfo()
    : updateServiceUrl(defaultUpdateServiceUrl())
    , downloadsPageUrl(defaultDownloadsPageUrl())
    , packagePublicKey(defaultPackagePublicKey())
{
}

bool FirmwareInfo::parsePackageManifest(const QByteArray &manifest)
{
    const QJsonObject root = manifestObject(manifest);
    // Cleared before the type check, so a manifest of another type leaves no supported device
    // behind. The version and description keep their earlier values in that case.
    supportList.clear();
    packageType = root.value(QLatin1String("packagetype")).toString();
    if (packageType.toLower() != QLatin1String("upgrade"))
        return false;
    packageVersion = root.value(QLatin1String("packageversion")).toString();
    packageDescription = root.value(QLatin1String("packagedescription")).toString();

    const QVector<int> known = knownModelIds();
    for (const QString &modelKey : sortedKeys(root)) {
        const QJsonValue value = root.value(modelKey);
        if (value.isNull())
            continue;
        const QJsonObject revisions = value.toObject();
        // One key can name several models: "3,4" adds the same revision ranges for both ids, as
        // far as they are known.
        for (const QString &part : modelKey.split(QLatin1Char(','))) {
            int modelId = 0;
            // This also passes over the keys that are not models, such as "packagetype", because
            // they are not numbers.
            if (!readNumber(part, &modelId) || !known.contains(modelId))
                continue;
            for (const QString &revisionKey : sortedKeys(revisions)) {
                int first = 0, last = 0;
                if (!revisionRange(revisionKey, &first, &last))
                    continue;
                ModelSupport support;
                support.modelId = modelId;
                support.firstRevision = uint8_t(first);
                support.lastRevision = uint8_t(last);
                support.componentTexts = componentTexts(*this, revisions.value(revisionKey).toObject());
                supportList.append(support);
            }
        }
    }
    return true;
}

// Both ends of a range belong to it. With an empty support list the answer is false for every
// device.
bool FirmwareInfo::isDeviceSupported(int modelId, uint8_t revision) const
{
    for (const ModelSupport &s : supportList) {
        if (s.modelId == modelId && s.firstRevision <= revision && revision <= s.lastRevision)
            return true;
    }
    return false;
}

// Takes the first model key that names the device and, within it, the first revision key that
// covers the revision. Later model keys are not tried if that one has no fitting revision. Without
// a match the old plan stays, so a plan for another device has to be cleared beforehand.
void FirmwareInfo::planComponents(const QByteArray &manifest, int modelId, uint8_t revision)
{
    const QJsonObject root = manifestObject(manifest);
    QJsonObject model;
    bool found = false;
    for (const QString &modelKey : sortedKeys(root)) {
        // A model whose value is null is passed over, as in parsePackageManifest, so that a later
        // key naming the same model can still match.
        if (root.value(modelKey).isNull())
            continue;
        for (const QString &part : modelKey.split(QLatin1Char(','))) {
            int id = 0;
            if (readNumber(part, &id) && id == modelId) {
                found = true;
                break;
            }
        }
        if (found) {
            model = root.value(modelKey).toObject();
            break;
        }
    }
    if (!found)
        return;

    const int c = revision;
    for (const QString &revisionKey : sortedKeys(model)) {
        int first = 0, last = 0;
        if (!revisionRange(revisionKey, &first, &last) || c < first || c > last)
            continue;
        const QJsonObject selected = model.value(revisionKey).toObject();
        static const FirmwareComponent kOrder[] = {
            FirmwareComponent::Controller, FirmwareComponent::VideoProcessor, FirmwareComponent::UsbDriver,
            FirmwareComponent::Radio1Loader, FirmwareComponent::Radio1, FirmwareComponent::Radio2,
            FirmwareComponent::Storage,
        };
        for (FirmwareComponent fc : kOrder) {
            ComponentPlan &plan = component(fc);
            plan.plannedVersion = stringField(selected, fc, "version");
            plan.plannedFile = stringField(selected, fc, "filename");
            // A version without its file cannot be installed, so both go. This also removes what
            // an earlier plan left in these fields.
            if (!findPackageEntry(plan.plannedFile)) {
                plan.plannedVersion.clear();
                plan.plannedFile.clear();
            }
        }
        return;
    }
}

// The pointer refers into `entries` and holds only until that list changes. Entries without data
// are passed over, so a later one of the same name can still be found.
const PackageEntry *FirmwareInfo::findPackageEntry(const QString &name) const
{
    for (const PackageEntry &e : entries) {
        if (e.name == name && !e.data.isEmpty())
            return &e;
    }
    return nullptr;
}

void FirmwareInfo::clearForPackageLoad()
{
    packageVersion.clear();
    // The planned files stay, as do all of the loader's fields, until planComponents or clearPlan
    // changes them.
    for (int i = 0; i < kFirmwareComponentCount; ++i) {
        if (FirmwareComponent(i) != FirmwareComponent::Radio1Loader)
            components[i].plannedVersion.clear();
    }
}

void FirmwareInfo::clearPlan()
{
    // The current versions are kept: they describe the device's components, not the package.
    for (ComponentPlan &plan : components) {
        plan.plannedVersion.clear();
        plan.plannedFile.clear();
    }
}

AutomaticSelection FirmwareInfo::automaticSelection(int usbCommsMode) const
{
    return automaticSelection(usbCommsMode, [this](FirmwareComponent c) { return isUpToDate(c); });
}

AutomaticSelection FirmwareInfo::automaticSelection(int usbCommsMode,
                                                    const std::function<bool(FirmwareComponent)> &upToDate) const
{
    // Everything starts as false, so a mode other than 1, 2 or 3 selects nothing.
    AutomaticSelection s;
    auto available = [this](FirmwareComponent c) {
        const QString &file = component(c).plannedFile;
        // The entry is looked up again because a planned file name can outlast the package it came
        // from: clearForPackageLoad does not remove it.
        return !file.isEmpty() && findPackageEntry(file) != nullptr;
    };
    if (usbCommsMode == 1) {
        s.radio1 = available(FirmwareComponent::Radio1) && !upToDate(FirmwareComponent::Radio1);
        s.radio2 = available(FirmwareComponent::Radio2) && !upToDate(FirmwareComponent::Radio2);
        // No up-to-date test here: Storage is selected whenever its file is there.
        s.storage = available(FirmwareComponent::Storage);
    } else if (usbCommsMode == 2 || usbCommsMode == 3) {
        s.radio1 = available(FirmwareComponent::Radio1) && !upToDate(FirmwareComponent::Radio1);
    }
    // The loader is never selected alone, and a missing loader file does not keep Radio 1 from
    // being selected.
    s.radio1Loader = s.radio1 && available(FirmwareComponent::Radio1Loader);
    return s;
}

bool FirmwareInfo::readUpdateAnswer(const QByteArray &answer, DM_PACKAGE package)
{
    const char *key = nullptr;
    switch (package) {
    case DM_QSGUIDE: key = "qsguide"; break;
    case DM_FIRMWARE: key = "firmware"; break;
    case DM_MANAGER_WIN: key = "lumetra-manager-win"; break;
    case DM_MANAGER_OSX: key = "lumetra-manager-osx"; break;
    }
    // For DM_FIRMWARE the path runs through the outer object to "firmware" and then "latest". A
    // package value without a key gives an empty item, and so empty texts.
    const QJsonObject item =
        key ? manifestObject(answer).value(QLatin1String("lumetra")).toObject().value(QLatin1String(key)).toObject()
            : QJsonObject();
    const QJsonObject latest = item.value(QLatin1String("latest")).toObject();
    latestPackageVersion = latest.value(QLatin1String("version")).toString();
    latestPackageUrl = latest.value(QLatin1String("url")).toString();
    // True whatever the answer held; an empty latestPackageVersion is how a caller learns that it
    // named no version.
    return true;
}
