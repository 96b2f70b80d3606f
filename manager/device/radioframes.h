// First-generation radio frames as the manager speaks them: the request
// frame and the answer parser.  Plain code without I/O, so that the parser
// can be driven byte by byte by tests and by the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kite {
namespace radio {

// Every IN read asks for one block; reads of more carry nothing.
constexpr int BlockSize = 64;
// Answers are assembled in this window (names: NameWindowSize).
constexpr int WindowSize = 1024;
constexpr int NameWindowSize = 128;
// Answer header: 00 '$' type class cmdHi cmdLo lenHi lenLo, then the payload.
constexpr int HeaderSize = 8;
// A length byte of 0x8E stands for an empty payload.
constexpr uint8_t EmptyLength = 0x8E;
constexpr int MaxRequestPayload = 255;

// Commands whose codes the parser itself needs.
constexpr uint8_t CmdStartUpgrade = 0x8C;
constexpr uint8_t CmdEraseDone = 0x93;

// AA BB cmd L payload xor (the two prefix bytes are in the XOR).  `length`
// must be 0..255; a null payload with length > 0 sends zeros.
std::vector<uint8_t> requestFrame(uint8_t cmd, const uint8_t *payload, int length);

struct AnswerRules {
    int window = WindowSize;
    bool answerType3 = true;    // type 3 answers as type 1 does
    bool refusals = true;       // a type-2 header ends the wait with a refusal
    bool foreignFrames = true;  // B7 BB/AA blocks of 7n+6 bytes are skipped
};

// The rules of kite_recv_cmd and of kite_recv_name.
AnswerRules commandRules();
AnswerRules nameRules();

// Assembles the answer to one command code from the IN reads that follow a
// request.  Everything before the first header that decides is dropped; a
// header, payload or foreign block cut by the end of a read is kept for the
// next one.  Only the low byte of the command field is compared.
class AnswerParser {
public:
    enum class Status {
        Pending,   // nothing decided yet: read more
        Answer,    // payload() holds the answer
        Refused,   // a refusal (type 2) came
        Overflow,  // a frame does not fit the window
    };

    AnswerParser(uint8_t code, const AnswerRules &rules);

    // One IN read.  Reads of 0 or more than BlockSize bytes carry nothing.
    // Once the status is not Pending, further reads change nothing.
    Status feed(const uint8_t *data, int length);
    Status status() const { return m_status; }

    const std::vector<uint8_t> &payload() const { return m_payload; }
    // Awaiting START_UPGRADE: its answer came with an ERASE_DONE answer
    // behind it in the same window.
    bool eraseDoneFollows() const { return m_eraseDone; }

private:
    struct Scan {
        enum Kind { End, Partial, Found, Refusal } kind = End;
        size_t pos = 0;    // the frame (Found) or what waits for more (Partial)
        size_t skip = 0;   // End: foreign-block bytes still to come
    };
    Scan scan(size_t from, uint8_t code) const;
    uint16_t payloadLength(size_t header) const;

    uint8_t m_code;
    AnswerRules m_rules;
    Status m_status = Status::Pending;
    std::vector<uint8_t> m_window;
    size_t m_skip = 0;
    std::vector<uint8_t> m_payload;
    bool m_eraseDone = false;
};

// The name register's bare answer, taken from the 12th block of a name
// read: 30 name bytes at offset 4 when byte 2 is 0 and byte 3 is 30, an
// empty answer when bytes 2..4 are 0, 0, 28.
enum class BareName { None, Name, Empty, Bad };
BareName bareNameBlock(const uint8_t *block, int length, std::vector<uint8_t> *name);
constexpr int BareNameBlock = 12;
constexpr int NameLength = 30;

// The bare answer's name may hold printable ASCII and zero bytes only.
bool isNameText(const uint8_t *data, int length);

// The transmitter name held in the name register's bytes: up to the first
// zero byte or erased byte (0xFF), at most `size` bytes, the rest zero.  A
// register that was never written reads as an empty name.
void registerName(const uint8_t *data, size_t length, uint8_t *out, size_t size);

// The transmitter name as the radio gets it, from the operator's text (UTF-8
// up to its first zero byte): one byte per character, printable ASCII as it
// is and every other character as '?', at most `size` characters, the rest
// zero.  A character cut short at the end of the text is left out.
void radioName(const uint8_t *text, size_t length, uint8_t *out, size_t size);

}  // namespace radio
}  // namespace kite
