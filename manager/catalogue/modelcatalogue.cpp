/*
 * Answers questions about device models from one constant table, searched either by model id or by
 * position in the model list. The two searches return a pointer to a row or null, and the public
 * functions turn null into their own fallback, such as a fixed text, -1 or the "Other" position.
 * The side of a model and the serial text are worked out from the numbers alone, without the
 * table. Nothing here changes after start-up, so calls may come in any order.
 */
#include "modelcatalogue.h"

namespace {

// Bit flags, combined in ModelRow::rows: Controller | VideoProcessor is 3. A further flag has to
// be the next power of two.
enum Row { NoRows = 0, Controller = 1, VideoProcessor = 2 };

// The two texts are separate because they differ in case or spacing for some models. The list
// indexes must be unique and run from 0 without gaps up to the row count minus one, since the
// position after them belongs to "Other".
struct ModelRow {
    int id;
    const char *displayName;
    int listIndex;
    const char *listText;
    int rows;
    bool api;
};

// Catalogue order; the model list index order differs for the Opal rows.
const ModelRow kModels[] = {
    {611, "Cirrus HDMI TX", 0, "Cirrus HDMI TX", NoRows, false},
    {612, "Cirrus HDMI RX", 1, "Cirrus HDMI RX", NoRows, false},
    {613, "Cirrus+ HDMI TX", 2, "Cirrus+ HDMI TX", NoRows, false},
    {614, "Cirrus+ HDMI RX", 3, "Cirrus+ HDMI RX", NoRows, false},
    {621, "Cirrus-X HDMI TX", 4, "Cirrus-X HDMI TX", NoRows, false},
    {623, "Cirrus-X SDI TX", 5, "CIRRUS-X SDI TX", NoRows, false},
    {624, "Cirrus-X SDI RX", 6, "CIRRUS-X SDI RX", NoRows, false},
    {631, "Nimbus HDMI TX", 7, "NIMBUS HDMI TX", NoRows, false},
    {633, "Nimbus SDI TX", 8, "NIMBUS SDI TX", NoRows, false},
    {634, "Nimbus SDI RX", 9, "NIMBUS SDI RX", NoRows, false},
    {914, "EMBER HDMI RX", 10, "EMBER HDMI RX", Controller | VideoProcessor, false},
    {915, "EMBER SDI RX", 11, "EMBER SDI RX", Controller | VideoProcessor, false},
    {1231, "LARK HDMI TX", 12, "LARK HDMI TX", Controller, true},
    {1232, "LARK HDMI RX", 13, "LARK HDMI RX ", Controller | VideoProcessor, true},
    {1234, "LARK SDI RX", 14, "LARK SDI RX", Controller | VideoProcessor, true},
    {1263, "OPAL SDI TX", 17, "OPAL SDI TX", Controller, false},
    {1264, "OPAL SDI RX", 18, "OPAL SDI RX", Controller | VideoProcessor, false},
    {1268, "OPAL HDMI TX", 15, "OPAL HDMI TX", Controller, false},
    {1269, "OPAL HDMI RX", 16, "OPAL HDMI RX", Controller | VideoProcessor, false},
    {1289, "Nimbus2 HDMI/SDI TX", 19, "NIMBUS2 HDMI/SDI TX", Controller, false},
    {1290, "Nimbus2 SDI TX", 20, "NIMBUS2 SDI TX", Controller, false},
    {1291, "Nimbus2 SDI RX", 21, "NIMBUS2 SDI RX", Controller | VideoProcessor, false},
};
constexpr int kModelCount = int(sizeof(kModels) / sizeof(kModels[0]));
// "Other" comes right after the last model: 22 rows take positions 0 to 21, so it is 22 and moves
// along when a row is added.
constexpr int kOtherIndex = kModelCount;

const ModelRow *findModel(int modelId)
{
    for (const ModelRow &row : kModels) {
        if (row.id == modelId)
            return &row;
    }
    return nullptr;
}

// Searches instead of subscripting, because the row order is not the list order: the row at
// subscript 15 is model 1263, while list index 15 belongs to 1268.
const ModelRow *findListEntry(int index)
{
    for (const ModelRow &row : kModels) {
        if (row.listIndex == index)
            return &row;
    }
    return nullptr;
}

} // namespace

QString modelDisplayName(int modelId)
{
    const ModelRow *row = findModel(modelId);
    return row ? QString::fromLatin1(row->displayName) : QStringLiteral("Unrecognized Device");
}

// Goes by the last digit of the id, so an id missing from the table can get a side too: 1001 gives
// 1.
int modelSide(int modelId)
{
    // These three ids do not follow the digit rule and must be caught first: 1289 would come out
    // as 2, 1290 as 0 and 1291 as 1.
    if (modelId == 1289 || modelId == 1290)
        return 1;
    if (modelId == 1291)
        return 2;
    switch (modelId % 10) { // negative ids give a negative digit: unknown
    case 1: case 3: case 8:
        return 1;
    case 2: case 4: case 5: case 9:
        return 2;
    default:
        return 0;
    }
}

bool isApiModel(int modelId)
{
    const ModelRow *row = findModel(modelId);
    return row && row->api;
}

bool modelUpgradeRows(int modelId, bool *controller, bool *usbDriver, bool *videoProcessor)
{
    const ModelRow *row = findModel(modelId);
    if (!row)
        return false;
    if (controller)
        *controller = (row->rows & Controller) != 0;
    // The table has no flag for a USB driver, so the answer is false for each listed model.
    if (usbDriver)
        *usbDriver = false;
    if (videoProcessor)
        *videoProcessor = (row->rows & VideoProcessor) != 0;
    return true;
}

QVector<int> knownModelIds()
{
    QVector<int> ids;
    ids.reserve(kModelCount);
    for (const ModelRow &row : kModels)
        ids.append(row.id);
    return ids;
}

QString serialText(uint32_t serial, uint8_t revision)
{
    // One comparison tests a range: the unsigned subtraction wraps for smaller serials. 70000000
    // to 79999999 give 0 to 9999999 and show "N/A", while 69999999 wraps to 4294967295 and is
    // shown as a number.
    if (uint32_t(serial - 70000000u) <= 9999999u)
        return QStringLiteral("N/A");
    QString text = QString::number(int32_t(serial));
    // Revision 2 turns 126300001 into "126300001B"; a revision outside 1 to 26 adds nothing.
    if (hasRevisionLetter(revision))
        text += revisionLetter(revision);
    return text;
}

QChar revisionLetter(int revision)
{
    // No range check here: 1 gives 0x41, 'A', and 26 gives 0x5A, 'Z'. Callers that want only
    // letters ask hasRevisionLetter first.
    return QChar(ushort(0x40 + revision));
}

bool hasRevisionLetter(int revision)
{
    return revision >= 1 && revision <= 26;
}

int modelListCount()
{
    return kModelCount + 1;
}

// An index outside 0 to 22 gives an empty string.
QString modelListText(int index)
{
    if (index == kOtherIndex)
        return QStringLiteral("Other");
    const ModelRow *row = findListEntry(index);
    return row ? QString::fromLatin1(row->listText) : QString();
}

int modelIdForListIndex(int index)
{
    const ModelRow *row = findListEntry(index);
    return row ? row->id : -1;
}

int modelListIndexForId(int modelId)
{
    const ModelRow *row = findModel(modelId);
    return row ? row->listIndex : kOtherIndex;
}
