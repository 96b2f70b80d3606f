// The radio's upgrade scripts from a firmware package (the Radio 1 loader
// script and the Storage component): every line read into what it asks
// for.  The text ends at its first NUL; what a line asks for must fit the
// radio's ids and cells.
#include "upgradescript.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray script = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const QVector<ScriptLine> lines = parseUpgradeScript(script);
    const int length = upgradeScriptLength(script);
    const int nul = script.indexOf('\0');
    if (length < 0 || length > (nul < 0 ? script.size() : nul))
        __builtin_trap();
    // Nothing after the first NUL counts.
    if (nul >= 0 && parseUpgradeScript(script.left(nul)).size() != lines.size())
        __builtin_trap();
    for (const ScriptLine &line : lines) {
        if (line.kind != ScriptLine::Cell && (line.cell != 0 || !line.bytes.isEmpty()))
            __builtin_trap();
        if (line.kind != ScriptLine::Read && line.kind != ScriptLine::WriteBack && !line.ids.isEmpty())
            __builtin_trap();
    }
    return 0;
}
