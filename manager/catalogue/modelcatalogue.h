#pragma once

#include <QChar>
#include <QString>
#include <QVector>
#include <cstdint>

// The product line's model catalogue: the model record and pure functions
// over the model id.

// A device's identity: model id = serial number / 100000.
struct ModelInfo {
    qint32 modelId = 0;
    quint32 serialNumber = 0;
    quint8 hwRevision = 0;
};

// Display name of a model, "Unrecognized Device" for an unknown id.
QString modelDisplayName(int modelId);

// 1 (TX), 2 (RX) or 0 (unknown).
int modelSide(int modelId);

// Models that take their settings through the API radio parameters.
bool isApiModel(int modelId);

// Which upgrade rows exist for a model. Returns false (outputs untouched)
// for an id not in the catalogue; null outputs are skipped.
bool modelUpgradeRows(int modelId, bool *controller, bool *usbDriver, bool *videoProcessor);

// The 22 model ids in catalogue order.
QVector<int> knownModelIds();

// Serial number as shown to the operator, with the revision letter.
QString serialText(uint32_t serial, uint8_t revision);

// Character 0x40 + revision; revision 0 gives '@' as the manifest writes it.
QChar revisionLetter(int revision);

// True when the revision has a letter of its own (1..26, A..Z).
bool hasRevisionLetter(int revision);

// The main window's model list: 22 models followed by "Other".
int modelListCount();
QString modelListText(int index);
// Model id of a model list entry, -1 for "Other" or any other index.
int modelIdForListIndex(int index);
// Model list index of a model id, 22 ("Other") when not listed.
int modelListIndexForId(int modelId);
