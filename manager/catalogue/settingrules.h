#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// What the settings of a unit may be: which models have which setting, the
// setting dialogs' value lists and the screen keys. The window's dialogs
// and kitectl both take them from here.

// ---------------------------------------------------------------- regions
//
// The two generations use different region codes; "API" means the models
// whose radio settings travel as API radio parameters (isApiModel).

struct RegionItem {
    int code;
    QString name;  // as the region dialog lists it
};

// The region dialog's choices in list order (the first-generation dialog's
// Japan item with its indoor choice as two).
QVector<RegionItem> regionItems(bool apiModel);
// The dialog's name of a code; empty for a code no item produces.
QString regionName(bool apiModel, int code);
// A code or a name as regionItems has it (any letter case); -1 otherwise.
int regionCodeFromText(bool apiModel, const QString &text);

// The second-generation dialog: list index of a code, -1 when not listed;
// code of an index, -1 for none.
int apiRegionIndex(int code);
int apiRegionCode(int index);
QStringList apiRegionNames();

// The first-generation dialog: a country list and, for Japan, an indoor
// choice.
QStringList firstGenCountryNames();
QStringList firstGenIndoorNames();
constexpr int FirstGenJapanIndex = 2;
// -1 when the country index maps to no code.
int firstGenRegionCode(int country, int indoor);
// False (outputs untouched) for a code no item produces.
bool firstGenRegionIndexes(int code, int *country, int *indoor);

// ---------------------------------------------------------------- modes
//
// One byte each; the value is the dialog's list index.

QStringList fanModeNames();
QStringList audioPhaseNames();
QStringList highQualityNames();

// ---------------------------------------------------------------- TX name

constexpr int TxNameFieldSize = 10;      // bytes on the device
constexpr int TxNameMaxCharacters = 9;   // what the name dialog lets one type

// The name up to the field's first zero byte, never beyond its 10 bytes.
QString txNameFromField(const QByteArray &field);
// The 10-byte field of a name: UTF-8, whole characters only, zero-padded.
QByteArray txNameField(const QString &name);
// A name the name dialog accepts: at most 9 characters that fit 10 bytes.
bool txNameAllowed(const QString &name);
// A name the radio keeps as it is: it takes printable ASCII, one byte per
// character, and turns every other character into '?'.
bool txNameKeptByRadio(const QString &name);

// ---------------------------------------------------------------- which models

// The frequency button is shown for these models by themselves.
bool hasFrequencySelection(int modelId);
// Transmitters whose radio keeps a high quality mode.
bool hasHighQualityMode(int modelId);
// The TX name belongs to transmitters newer than the first Cirrus models.
bool hasTxName(int modelId, int side);

// The Screen Controls belong to receivers, except the Opal receivers.
bool hasScreenControls(int modelId);

// The settings of one unit as a whole: which of them its model and its link
// have. `radioLink`: reached through its radio chip (the first-generation
// link), which serves region, channels, keys and console lines only.
enum class SettingKey { Region, Bandwidth, Channels, TxName, Fan, AudioPhase, HighQuality };
struct UnitKind {
    int modelId = 0;  // 0: not known on this link
    int side = 0;     // 1 TX, 2 RX, 0 unknown
    bool radioLink = false;
};
bool unitHasSetting(SettingKey key, const UnitKind &unit);
// Region codes and channel tables take the API forms only on the API models.
bool usesApiForms(const UnitKind &unit);

// ---------------------------------------------------------------- screen keys

struct IrKey {
    const char *button;  // object name of the window's button
    const char *name;    // its log name, as the button is called
    quint8 code;
};

// The receiver's 19 remote-control keys in the order of the Screen Controls.
const QVector<IrKey> &irKeys();
// By log name, any letter case, spaces optional ("input 1", "Input1");
// null when there is none.
const IrKey *irKeyNamed(const QString &name);
