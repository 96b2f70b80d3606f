// Answer streams from a radio: byte 0 is the awaited code, byte 1 picks the
// rules (command or name register), then reads as a length byte followed by
// that many bytes.  However the same stream is cut into reads, the answer
// (or refusal) must come out the same.
#include "radioframes.h"

#include <algorithm>
#include <vector>

using kite::radio::AnswerParser;
using Status = AnswerParser::Status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t code = data[0];
    const kite::radio::AnswerRules rules =
        (data[1] & 1) ? kite::radio::nameRules() : kite::radio::commandRules();

    AnswerParser asRead(code, rules);
    std::vector<uint8_t> stream;
    size_t at = 2;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at] % 80, size - at - 1);
        const uint8_t *read = data + at + 1;
        asRead.feed(read, int(length));
        kite::radio::bareNameBlock(read, int(length), nullptr);
        // Reads above one block carry nothing.
        if (length <= size_t(kite::radio::BlockSize))
            stream.insert(stream.end(), read, read + length);
        at += 1 + length;
    }

    AnswerParser asBlocks(code, rules);
    for (size_t i = 0; i < stream.size() && asBlocks.status() == Status::Pending; i += 64)
        asBlocks.feed(stream.data() + i, int(std::min<size_t>(64, stream.size() - i)));

    if (asRead.payload().size() > 255 || asBlocks.payload().size() > 255)
        __builtin_trap();
    if (asRead.status() != Status::Overflow && asBlocks.status() != Status::Overflow) {
        if (asRead.status() != asBlocks.status() || asRead.payload() != asBlocks.payload())
            __builtin_trap();
    }
    if (rules.window == kite::radio::WindowSize && (asRead.status() == Status::Overflow))
        __builtin_trap();  // no answer frame is longer than the command window
    return 0;
}
