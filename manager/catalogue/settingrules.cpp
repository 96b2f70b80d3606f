#include "settingrules.h"

#include "modelcatalogue.h"

namespace {

const RegionItem ApiRegions[] = {
    {10, QStringLiteral("USA")},
    {13, QStringLiteral("Europe Indoors")},
    {14, QStringLiteral("Europe Outdoors")},
    {15, QStringLiteral("Europe SRD")},
    {20, QStringLiteral("Canada Indoors")},
    {21, QStringLiteral("Canada Outdoors")},
    {16, QStringLiteral("Japan Indoors")},
    {17, QStringLiteral("Japan Outdoors")},
    {18, QStringLiteral("Australia Indoors")},
    {19, QStringLiteral("Australia Outdoors")},
};
constexpr int ApiRegionCount = int(sizeof(ApiRegions) / sizeof(ApiRegions[0]));

// Country index, indoor index (-1: no indoor choice) and code.
struct FirstGenRegion {
    int country;
    int indoor;
    int code;
};
const FirstGenRegion FirstGenRegions[] = {{0, -1, 4}, {1, -1, 3}, {2, 0, 2}, {2, 1, 7}};

QString squeezed(const QString &text)
{
    QString s = text.simplified().toLower();
    s.remove(QLatin1Char(' '));
    return s;
}

}  // namespace

QVector<RegionItem> regionItems(bool apiModel)
{
    QVector<RegionItem> items;
    if (apiModel) {
        for (const RegionItem &item : ApiRegions)
            items.append(item);
        return items;
    }
    const QStringList countries = firstGenCountryNames();
    const QStringList indoor = firstGenIndoorNames();
    for (const FirstGenRegion &r : FirstGenRegions) {
        QString name = countries.at(r.country);
        if (r.indoor >= 0)
            name += QLatin1Char(' ') + indoor.at(r.indoor);
        items.append({r.code, name});
    }
    return items;
}

QString regionName(bool apiModel, int code)
{
    for (const RegionItem &item : regionItems(apiModel))
        if (item.code == code)
            return item.name;
    return QString();
}

int regionCodeFromText(bool apiModel, const QString &text)
{
    bool number = false;
    const int value = text.trimmed().toInt(&number);
    const QString wanted = squeezed(text);
    for (const RegionItem &item : regionItems(apiModel)) {
        if ((number && item.code == value) || (!number && squeezed(item.name) == wanted))
            return item.code;
    }
    return -1;
}

int apiRegionIndex(int code)
{
    for (int i = 0; i < ApiRegionCount; ++i)
        if (ApiRegions[i].code == code)
            return i;
    return -1;
}

int apiRegionCode(int index)
{
    return index >= 0 && index < ApiRegionCount ? ApiRegions[index].code : -1;
}

QStringList apiRegionNames()
{
    QStringList names;
    for (const RegionItem &item : ApiRegions)
        names << item.name;
    return names;
}

QStringList firstGenCountryNames()
{
    return {QStringLiteral("USA"), QStringLiteral("Europe"), QStringLiteral("Japan")};
}

QStringList firstGenIndoorNames()
{
    return {QStringLiteral("Indoors"), QStringLiteral("Outdoors")};
}

int firstGenRegionCode(int country, int indoor)
{
    for (const FirstGenRegion &r : FirstGenRegions) {
        if (r.country == country && (r.indoor < 0 || r.indoor == (indoor == 1 ? 1 : 0)))
            return r.code;
    }
    return -1;
}

bool firstGenRegionIndexes(int code, int *country, int *indoor)
{
    for (const FirstGenRegion &r : FirstGenRegions) {
        if (r.code == code) {
            *country = r.country;
            *indoor = r.indoor < 0 ? 0 : r.indoor;
            return true;
        }
    }
    return false;
}

QStringList fanModeNames()
{
    return {QStringLiteral("Run at constant low speed | Always on"),
            QStringLiteral("Run at constant low speed | Off for recording"),
            QStringLiteral("Temperature controlled speed | Off for recording")};
}

QStringList audioPhaseNames()
{
    return {QStringLiteral("Automatic (Recommended)"), QStringLiteral("Ignore Audio Phase"),
            QStringLiteral("Don't Ignore Audio Phase")};
}

QStringList highQualityNames()
{
    return {QStringLiteral("Off"), QStringLiteral("On")};
}

QString txNameFromField(const QByteArray &field)
{
    const QByteArray bytes = field.left(TxNameFieldSize);
    const int end = bytes.indexOf('\0');
    return QString::fromUtf8(end < 0 ? bytes : bytes.left(end));
}

QByteArray txNameField(const QString &name)
{
    QByteArray field;
    for (int i = 0; i < name.size();) {
        // Whole characters only: a surrogate pair is one character.
        const int length = (name.at(i).isHighSurrogate() && i + 1 < name.size()) ? 2 : 1;
        const QByteArray bytes = name.mid(i, length).toUtf8();
        if (field.size() + bytes.size() > TxNameFieldSize)
            break;
        field += bytes;
        i += length;
    }
    return field.leftJustified(TxNameFieldSize, '\0');
}

bool txNameAllowed(const QString &name)
{
    // A zero byte would end the name on the device before the rest.
    return name.size() <= TxNameMaxCharacters && name.toUtf8().size() <= TxNameFieldSize
        && !name.contains(QChar(0));
}

bool txNameKeptByRadio(const QString &name)
{
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

bool hasFrequencySelection(int modelId)
{
    return (modelId >= 1289 && modelId <= 1291) || (modelId >= 621 && modelId <= 634);
}

bool hasHighQualityMode(int modelId)
{
    return !isApiModel(modelId) && (modelId == 1289 || modelId == 1290 || (modelId >= 621 && modelId <= 633));
}

bool hasTxName(int modelId, int side)
{
    return side == 1 && modelId > 620;
}

bool hasScreenControls(int modelId)
{
    return modelSide(modelId) == 2 && modelId != 1264 && modelId != 1269;
}

bool usesApiForms(const UnitKind &unit)
{
    return !unit.radioLink && isApiModel(unit.modelId);
}

// What the worker reads and serves for each: the channel table of the
// models with a frequency selection and of the API transmitter (with its
// bandwidth), the name and high quality mode of transmitters, the fan and
// audio phase commands of the controller.
bool unitHasSetting(SettingKey key, const UnitKind &unit)
{
    const int m = unit.modelId;
    const bool tx = unit.side == 1;
    switch (key) {
    case SettingKey::Region:
        return true;
    case SettingKey::Bandwidth:
        return !unit.radioLink && isApiModel(m) && tx;
    case SettingKey::Channels:
        if (unit.radioLink)
            return m >= 621 && m <= 634;
        return hasFrequencySelection(m) || (isApiModel(m) && tx);
    case SettingKey::TxName:
        return !unit.radioLink && hasTxName(m, unit.side);
    case SettingKey::Fan:
        return !unit.radioLink;
    case SettingKey::AudioPhase:
        return !unit.radioLink && tx;
    case SettingKey::HighQuality:
        return !unit.radioLink && tx && hasHighQualityMode(m);
    }
    return false;
}

const QVector<IrKey> &irKeys()
{
    static const QVector<IrKey> keys = {
        {"irCmdSetupBtn", "Menu", 0x0A},     {"irCmdStatusBtn", "Status", 0x7F},
        {"irCmdUpBtn", "Up", 0x10},          {"irCmdLeftBtn", "Left", 0x04},
        {"irCmdSelectBtn", "OK", 0x08},      {"irCmdRightBtn", "Right", 0x07},
        {"irCmdDownBtn", "Down", 0x1F},      {"irCmdOpenBtn", "Source", 0x0D},
        {"irCmdEscBtn", "Exit", 0x0B},       {"irCmdAddBtn", "Add", 0x1E},
        {"irCmdDeleteBtn", "Delete", 0x02},  {"irCmdInput1Btn", "Input 1", 0x01},
        {"irCmdInput2Btn", "Input 2", 0x09}, {"irCmdInput3Btn", "Input 3", 0x00},
        {"irCmdInput4Btn", "Input 4", 0x64}, {"irCmdInput5Btn", "Input 5", 0x65},
        {"irCmdInput6Btn", "Input 6", 0x66}, {"irCmdInput7Btn", "Input 7", 0x67},
        {"irCmdInput8Btn", "Input 8", 0x68},
    };
    return keys;
}

const IrKey *irKeyNamed(const QString &name)
{
    const QString wanted = squeezed(name);
    for (const IrKey &key : irKeys())
        if (squeezed(QLatin1String(key.name)) == wanted || QLatin1String(key.button) == name)
            return &key;
    return nullptr;
}
