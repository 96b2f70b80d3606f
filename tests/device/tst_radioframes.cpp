// The first-generation answer parser on streams of IN reads: cut headers
// and payloads, refusals, the empty-length form, foreign blocks, answers
// for other codes, reads and frames too large, silence.
#include "radioanswers.h"
#include "radioframes.h"

#include <QtTest>

using kite::radio::AnswerParser;
using kite::radio::AnswerRules;
using Bytes = std::vector<uint8_t>;
using Reads = QList<Bytes>;
using Status = AnswerParser::Status;
// QFETCH and addColumn can carry only types known to Qt's meta-type system. Reads needs no line of
// its own, since a QList of a declared type is registered along with it.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(Status)

namespace {

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A foreign block: B7 BB (or AA), three bytes, n, then 7n more bytes.
Bytes foreign(uint8_t n, uint8_t second = 0xBB, uint8_t fill = 0x11)
{
    // These six bytes are the whole block when n is 0. The resize below adds the body, so n = 1
    // gives 13 bytes and n = 200 gives 1406.
    Bytes f{0xB7, second, 0x01, 0x02, 0x03, n};
    f.resize(7 * size_t(n) + 6, fill);
    return f;
}

// The stream cut into reads of at most `size` bytes.
Reads chunks(const Bytes &stream, size_t size)
{
    Reads reads;
    // The last read may be shorter than the rest, and an empty stream gives no reads at all.
    for (size_t i = 0; i < stream.size(); i += size)
        reads << Bytes(stream.begin() + long(i), stream.begin() + long(std::min(stream.size(), i + size)));
    return reads;
}

// The values run from 0x30 to 0x57, so a payload made here contains neither the 00 24 that begins
// an answer nor the B7 of a foreign block, and cannot set off the header search.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(0x30 + i % 40);
    return b;
}

}  // namespace

class TestRadioFrames : public QObject {
    Q_OBJECT

private slots:
    void requestFrames_data();
    void requestFrames();
    void streams_data();
    void streams();
    void everyCutPosition_data();
    void everyCutPosition();
    void eraseDoneInTheSameRead_data();
    void eraseDoneInTheSameRead();
    void nameRules_data();
    void nameRules();
    void decidedParserIgnoresMore();
    void bareNameBlocks_data();
    void bareNameBlocks();
    void radioNames_data();
    void radioNames();
};

// A request is AA BB, the command, the payload length, the payload and one check byte, which is
// the XOR of everything before it. Without payload: AA ^ BB = 11, 11 ^ 7A = 6B, and the zero
// length changes nothing. Addresses go low byte first, so 0x169 is sent as 69 01.
void TestRadioFrames::requestFrames_data()
{
    QTest::addColumn<int>("cmd");
    QTest::addColumn<Bytes>("payload");
    QTest::addColumn<Bytes>("frame");
    QTest::newRow("side, no payload") << 0x7A << Bytes{} << Bytes{0xAA, 0xBB, 0x7A, 0x00, 0x6B};
    QTest::newRow("parameter read 0x169")
        << 0x03 << Bytes{0x02, 0x69, 0x01} << Bytes{0xAA, 0xBB, 0x03, 0x03, 0x02, 0x69, 0x01, 0x7B};
    QTest::newRow("storage write 0x0159")
        << 0x8B << Bytes{0x59, 0x01, 0x10, 0x20, 0x30}
        << Bytes{0xAA, 0xBB, 0x8B, 0x05, 0x59, 0x01, 0x10, 0x20, 0x30, 0xC7};
}

void TestRadioFrames::requestFrames()
{
    QFETCH(int, cmd);
    QFETCH(Bytes, payload);
    QFETCH(Bytes, frame);
    QCOMPARE(kite::radio::requestFrame(uint8_t(cmd), payload.data(), int(payload.size())), frame);
}

// An answer has an eight-byte header: 00 24, the type, 00, the command and the length, both high
// byte first, followed by the payload. Types 1 and 3 answer and type 2 refuses. Each row gives the
// reads in order and the state the parser must be in after the last one.
void TestRadioFrames::streams_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<Reads>("reads");
    QTest::addColumn<Status>("status");
    QTest::addColumn<Bytes>("payload");

    // The answer looked for in most rows is nine bytes long with payload 02. Decoys carry 09 or
    // 07, so the payload tells which frame the parser took.
    const Bytes side = answer(0x7A, {0x02});
    QTest::newRow("one answer") << 0x7A << Reads{side} << Status::Answer << Bytes{0x02};
    QTest::newRow("type 3 answers too") << 0x7A << Reads{answer(0x7A, {0x02}, 3)} << Status::Answer << Bytes{0x02};
    QTest::newRow("block head and tail bytes around it")
        << 0x7A << Reads{cat({{0x00, 0x00}, side, {0x5A}})} << Status::Answer << Bytes{0x02};
    QTest::newRow("only the command's low byte counts")
        << 0x7A << Reads{{0x00, 0x24, 0x01, 0x00, 0x05, 0x7A, 0x00, 0x01, 0x02}} << Status::Answer << Bytes{0x02};
    QTest::newRow("only the length's low byte counts")
        << 0x7A << Reads{{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x03, 0x01, 0x02}} << Status::Answer << Bytes{0x02};
    // A low length byte of 0x8E does not mean 142 bytes to come. The answer is complete at once
    // with no payload, and the bytes behind it are not collected.
    QTest::newRow("0x8E length is empty")
        << 0x7A << Reads{{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x8E, 0x55, 0x55}} << Status::Answer << Bytes{};
    QTest::newRow("0x8E length alone in its read")
        << 0x7A << Reads{{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x8E}} << Status::Answer << Bytes{};
    QTest::newRow("refusal") << 0x7A << Reads{answer(0x7A, {}, 2)} << Status::Refused << Bytes{};
    // A refusal counts whatever command it names, so the valid answer behind it is no longer
    // looked at.
    QTest::newRow("refusal of another code refuses too")
        << 0x7A << Reads{cat({answer(0xE2, {}, 2), side})} << Status::Refused << Bytes{};
    // The mirror case: the parser decides on the first frame that settles the matter and leaves
    // the rest of the read alone.
    QTest::newRow("refusal behind the answer is not seen")
        << 0x7A << Reads{cat({side, answer(0x7A, {}, 2)})} << Status::Answer << Bytes{0x02};
    QTest::newRow("another code first, same read")
        << 0x7A << Reads{cat({answer(0xE2, {1, 2, 3}), side})} << Status::Answer << Bytes{0x02};
    QTest::newRow("another code first, own read")
        << 0x7A << Reads{answer(0xE2, {}), side} << Status::Answer << Bytes{0x02};
    // The skipped payload is itself a complete answer to 0x7A with payload 09. The parser must
    // step over it by its length and not search inside it.
    QTest::newRow("another code's payload is skipped whole")
        << 0x7A << Reads{cat({answer(0xE2, answer(0x7A, {0x09})), side})} << Status::Answer << Bytes{0x02};
    QTest::newRow("another code only") << 0x7A << Reads{answer(0xE2, {1, 2, 3})} << Status::Pending << Bytes{};
    // Type 5 makes the bytes junk, and the search goes on behind them until the real header turns
    // up.
    QTest::newRow("unknown type is no header")
        << 0x7A << Reads{cat({answer(0x7A, {0x09}, 5), side})} << Status::Answer << Bytes{0x02};
    QTest::newRow("junk before") << 0x7A << Reads{cat({{0x24, 0x01, 0x7A, 0x00, 0xB7, 0x12}, side})}
                                 << Status::Answer << Bytes{0x02};
    QTest::newRow("foreign block before")
        << 0x7A << Reads{cat({foreign(1), side})} << Status::Answer << Bytes{0x02};
    QTest::newRow("foreign AA block hides a header")
        << 0x7A << Reads{cat({foreign(2, 0xAA), side})} << Status::Answer << Bytes{0x02};
    {
        Bytes f = foreign(2);
        const Bytes fake = answer(0x7A, {0x09});
        // The fake answer is nine bytes and fits the 14-byte body of the block. It is placed right
        // behind the six-byte block head, where a parser that skipped only the head would find it.
        std::copy(fake.begin(), fake.end(), f.begin() + 6);
        QTest::newRow("header inside a foreign block is skipped")
            << 0x7A << Reads{cat({f, side})} << Status::Answer << Bytes{0x02};
    }
    QTest::newRow("foreign blocks between answers")
        << 0x7A << Reads{cat({foreign(0), answer(0xE2, {1}), foreign(3), side})} << Status::Answer << Bytes{0x02};
    QTest::newRow("B7 without BB or AA is one junk byte")
        << 0x7A << Reads{cat({{0xB7, 0x01}, side})} << Status::Answer << Bytes{0x02};
    {
        // 7 * 200 + 6 bytes: longer than the window, skipped as it streams;
        // the header deep inside it is no answer.
        Bytes f = foreign(200);
        // The fake lies at bytes 1000 to 1008 of a 1406-byte block. The count of bytes still to
        // skip must therefore survive from one 64-byte read to the next.
        const Bytes fake = answer(0x7A, {0x09});
        std::copy(fake.begin(), fake.end(), f.begin() + 1000);
        const Reads reads = chunks(cat({f, side}), 64);
        QTest::newRow("foreign block longer than the window") << 0x7A << reads << Status::Answer << Bytes{0x02};
    }
    {
        // The largest length one byte can express. With the header it makes 263 bytes, which is
        // four reads of 64 and one of 7.
        const Bytes big = pattern(255);
        QTest::newRow("255-byte payload over five reads")
            << 0x1D << chunks(answer(0x1D, big), 64) << Status::Answer << big;
    }
    // The nine-byte answer and 56 more bytes make 65, one above the limit of 64. Such a read is
    // dropped whole, even though a complete answer stands at its start.
    QTest::newRow("read of 65 bytes carries nothing")
        << 0x7A << Reads{cat({side, Bytes(56, 0x33)})} << Status::Pending << Bytes{};
    QTest::newRow("answer after an oversize read")
        << 0x7A << Reads{cat({answer(0x7A, {0x07}), Bytes(56, 0x33)}), side} << Status::Answer << Bytes{0x02};
    QTest::newRow("zero-length reads") << 0x7A << Reads{{}, {}, side} << Status::Answer << Bytes{0x02};
    QTest::newRow("silence") << 0x7A << Reads{} << Status::Pending << Bytes{};
    // A 00 at the end of a read may be the first byte of a header, so it has to be kept for the
    // next read while the junk before it can go.
    QTest::newRow("lone 00 at the end, rest next")
        << 0x7A << Reads{{0x41, 0x42, 0x00}, Bytes(side.begin() + 1, side.end())} << Status::Answer << Bytes{0x02};
    // Here the kept 00 is followed by another 00. The search must then start again at the second
    // one, or the real header would be lost.
    QTest::newRow("00 at the end that begins nothing")
        << 0x7A << Reads{{0x41, 0x00}, side} << Status::Answer << Bytes{0x02};
    // The header announces five bytes and only one comes. The parser stays pending and must not
    // show the part it has collected as a payload.
    QTest::newRow("payload never completes")
        << 0x7A << Reads{{0x00, 0x24, 0x01, 0x00, 0x00, 0x7A, 0x00, 0x05, 0x01}} << Status::Pending << Bytes{};
}

void TestRadioFrames::streams()
{
    QFETCH(int, code);
    QFETCH(Reads, reads);
    QFETCH(Status, status);
    QFETCH(Bytes, payload);

    // The status is read only after all reads are in, so these rows also cover reads that arrive
    // when the parser has already decided.
    AnswerParser parser(uint8_t(code), kite::radio::commandRules());
    for (const Bytes &read : reads)
        parser.feed(read.data(), int(read.size()));
    QCOMPARE(parser.status(), status);
    QCOMPARE(parser.payload(), payload);
}

// One answer cut into two reads at every position of its header and
// payload, with data before and behind it, on both roads' block shapes.
void TestRadioFrames::everyCutPosition_data()
{
    QTest::addColumn<Bytes>("stream");
    QTest::addColumn<int>("cut");
    QTest::addColumn<Bytes>("payload");

    // The payload ends in 00 24, the way a header begins. Where a cut falls inside it, the parser
    // must go on collecting by count and not take these bytes for a new answer.
    const Bytes payload{0x09, 0x08, 0x07, 0x00, 0x24};
    const Bytes frame = answer(0xE2, payload);
    const Bytes streams[] = {
        frame,
        cat({{0x00, 0x00}, frame, {0x5A}}),
        cat({answer(0x7A, {0x01}), foreign(1), frame}),
    };
    // These are the offsets at which the wanted frame is complete. The frame has 8 + 5 = 13 bytes,
    // so the second stream ends it at 2 + 13 = 15 and leaves out the 5A behind. Every cut before
    // that offset must leave the parser pending after the first read.
    const size_t frameEnds[] = {frame.size(), frame.size() + 2, streams[2].size()};
    for (int s = 0; s < 3; ++s) {
        for (size_t cut = 1; cut < frameEnds[s]; ++cut)
            QTest::addRow("stream %d cut at %zu", s, cut) << streams[s] << int(cut) << payload;
    }
}

void TestRadioFrames::everyCutPosition()
{
    QFETCH(Bytes, stream);
    QFETCH(int, cut);
    QFETCH(Bytes, payload);

    AnswerParser parser(0xE2, kite::radio::commandRules());
    // The first part must not decide anything, not even when just the last payload byte is still
    // missing.
    QCOMPARE(parser.feed(stream.data(), cut), Status::Pending);
    QCOMPARE(parser.feed(stream.data() + cut, int(stream.size()) - cut), Status::Answer);
    QCOMPARE(parser.payload(), payload);

    // Byte by byte as well.
    AnswerParser bytewise(0xE2, kite::radio::commandRules());
    // Single-byte reads put a boundary at every position at once. In the second stream the
    // trailing 5A arrives after the decision and must change nothing.
    for (uint8_t b : stream)
        bytewise.feed(&b, 1);
    QCOMPARE(bytewise.status(), Status::Answer);
    QCOMPARE(bytewise.payload(), payload);
}

// The flag is true only if a complete answer for 0x93 stands directly behind the 0x8C answer in
// the same read. Once that read is over the parser has decided, so a 0x93 in the next read is not
// noticed and whoever waits for it has to read on.
void TestRadioFrames::eraseDoneInTheSameRead_data()
{
    QTest::addColumn<Reads>("reads");
    QTest::addColumn<bool>("eraseDone");
    const Bytes start = answer(0x8C, {});
    const Bytes erased = answer(0x93, {});
    QTest::newRow("same read") << Reads{cat({start, erased})} << true;
    QTest::newRow("same read, block head and tail") << Reads{cat({{0, 0}, start, erased, {0x5A}})} << true;
    QTest::newRow("start with a payload byte") << Reads{cat({answer(0x8C, {0x01}), erased})} << true;
    QTest::newRow("own read") << Reads{start, erased} << false;
    QTest::newRow("something else behind") << Reads{cat({start, answer(0x92, {})})} << false;
    // Six of the eight header bytes are not enough to count as the erase answer.
    QTest::newRow("erase done cut short") << Reads{cat({start, Bytes(erased.begin(), erased.begin() + 6)})} << false;
}

void TestRadioFrames::eraseDoneInTheSameRead()
{
    QFETCH(Reads, reads);
    QFETCH(bool, eraseDone);
    AnswerParser parser(0x8C, kite::radio::commandRules());
    for (const Bytes &read : reads)
        parser.feed(read.data(), int(read.size()));
    QCOMPARE(parser.status(), Status::Answer);
    QCOMPARE(parser.eraseDoneFollows(), eraseDone);
}

// The same reads go to a parser with command rules and one with name rules. The name rules are
// narrower: they take no type 3 answers, know no refusals, do not skip foreign blocks and have a
// smaller window.
void TestRadioFrames::nameRules_data()
{
    QTest::addColumn<Reads>("reads");
    QTest::addColumn<Status>("command");
    QTest::addColumn<Status>("name");

    const Bytes name = answer(0x1D, pattern(30));
    QTest::newRow("name answer") << Reads{name} << Status::Answer << Status::Answer;
    QTest::newRow("type 3 is no name answer") << Reads{answer(0x1D, pattern(30), 3)} << Status::Answer
                                              << Status::Pending;
    QTest::newRow("no refusals for names") << Reads{answer(0x1D, {}, 2)} << Status::Refused << Status::Pending;
    {
        // The 38-byte name answer fits the 42-byte body of this block. The command parser skips it
        // along with the block, while the name parser finds it there.
        Bytes f = foreign(6);
        std::copy(name.begin(), name.end(), f.begin() + 6);
        QTest::newRow("no foreign blocks for names: the header inside counts")
            << Reads{f} << Status::Pending << Status::Answer;
    }
    // The frame is 208 bytes long. The name parser must report that it does not fit and not wait
    // for the rest.
    QTest::newRow("frame longer than the name window")
        << chunks(answer(0x1D, pattern(200)), 64) << Status::Answer << Status::Overflow;
}

void TestRadioFrames::nameRules()
{
    QFETCH(Reads, reads);
    QFETCH(Status, command);
    QFETCH(Status, name);

    AnswerParser commandParser(0x1D, kite::radio::commandRules());
    AnswerParser nameParser(0x1D, kite::radio::nameRules());
    for (const Bytes &read : reads) {
        commandParser.feed(read.data(), int(read.size()));
        nameParser.feed(read.data(), int(read.size()));
    }
    QCOMPARE(commandParser.status(), command);
    QCOMPARE(nameParser.status(), name);
}

void TestRadioFrames::decidedParserIgnoresMore()
{
    AnswerParser parser(0x7A, kite::radio::commandRules());
    const Bytes first = answer(0x7A, {0x01});
    const Bytes second = answer(0x7A, {0x02});
    QCOMPARE(parser.feed(first.data(), int(first.size())), Status::Answer);
    // The return value is the state already reached, not a verdict on the new data, and the
    // payload stays that of the first answer.
    QCOMPARE(parser.feed(second.data(), int(second.size())), Status::Answer);
    QCOMPARE(parser.payload(), Bytes{0x01});
}

// A bare name block has no answer header: three zero bytes, the length 30 and then 30 bytes of
// text padded with zeros, 34 in all. Bad means the right shape with unusable text, None means the
// block is something else.
void TestRadioFrames::bareNameBlocks_data()
{
    QTest::addColumn<Bytes>("block");
    QTest::addColumn<int>("kind");
    QTest::addColumn<Bytes>("name");

    Bytes text(30, 0);
    const char *tx = "CAMERA 1";
    std::copy(tx, tx + 8, text.begin());
    const Bytes bare = cat({{0x00, 0x00, 0x00, 30}, text});
    QTest::newRow("name") << bare << int(kite::radio::BareName::Name) << text;
    QTest::newRow("empty") << Bytes{0x00, 0x00, 0x00, 0x00, 28} << int(kite::radio::BareName::Empty) << Bytes{};
    Bytes control = bare;
    // Name bytes start at index 4, so this changes the seventh character, and index 5 below is the
    // second.
    control[10] = 0x07;
    QTest::newRow("control byte") << control << int(kite::radio::BareName::Bad) << Bytes{};
    Bytes high = bare;
    high[5] = 0xC3;
    QTest::newRow("byte above ASCII") << high << int(kite::radio::BareName::Bad) << Bytes{};
    // The length byte still promises 30 characters, but the block ends after 16 of them.
    QTest::newRow("cut short: no read past the block")
        << Bytes(bare.begin(), bare.begin() + 20) << int(kite::radio::BareName::None) << Bytes{};
    Bytes framed = bare;
    framed[2] = 0x24;
    QTest::newRow("byte 2 not zero") << framed << int(kite::radio::BareName::None) << Bytes{};
    QTest::newRow("other length") << Bytes{0x00, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5} << int(kite::radio::BareName::None)
                                  << Bytes{};
}

void TestRadioFrames::bareNameBlocks()
{
    QFETCH(Bytes, block);
    QFETCH(int, kind);
    QFETCH(Bytes, name);
    // The output starts with a marker byte, so an empty name passes only if the function really
    // clears it. For Bad and None the content is left unchecked.
    Bytes got{0xEE};
    QCOMPARE(int(kite::radio::bareNameBlock(block.data(), int(block.size()), &got)), kind);
    if (kind == int(kite::radio::BareName::Name) || kind == int(kite::radio::BareName::Empty))
        QCOMPARE(got, name);
}

// The operator's text (UTF-8, as the name dialog gives it in 10 bytes) and
// what the radio's name register gets.
void TestRadioFrames::radioNames_data()
{
    // The field is always ten bytes, filled up with zeros, and has no terminator when ten
    // characters are used. A control character or one outside ASCII becomes a single question
    // mark, however many bytes it took in UTF-8.
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("nine ASCII characters") << QByteArray("CAMERA 12") << QByteArray("CAMERA 12\0", 10);
    QTest::newRow("ten") << QByteArray("ABCDEFGHIJ") << QByteArray("ABCDEFGHIJ");
    QTest::newRow("longer: ten kept") << QByteArray("ABCDEFGHIJKL") << QByteArray("ABCDEFGHIJ");
    QTest::newRow("two-byte character") << QByteArray("Kamera-\xC3\x84") << QByteArray("Kamera-?\0\0", 10);
    // The field holds seven letters, a two-byte character and the first byte of another. The
    // complete character becomes a question mark and the cut one at the end is dropped without a
    // trace.
    QTest::newRow("character cut by the 10-byte field")
        << QByteArray("Kamera-\xC3\x84\xC3") << QByteArray("Kamera-?\0\0", 10);
    // The literal is split in two because a hex escape takes in every hex digit that follows, and
    // the a and b would become part of it.
    QTest::newRow("four-byte character") << QByteArray("\xF0\x9F\x98\x80" "ab") << QByteArray("?ab\0\0\0\0\0\0\0", 10);
    QTest::newRow("control character") << QByteArray("\x07" "A") << QByteArray("?A\0\0\0\0\0\0\0\0", 10);
    QTest::newRow("ends at the first zero") << QByteArray("AB\0CD", 5) << QByteArray("AB\0\0\0\0\0\0\0\0", 10);
    // Bytes that cannot begin a character are replaced one for one, so two of them give two
    // question marks.
    QTest::newRow("bytes that are no UTF-8") << QByteArray("\xFF\x80Z") << QByteArray("??Z\0\0\0\0\0\0\0", 10);
    // Only the lead byte is replaced. The Z behind it is no continuation byte and must be kept as
    // a character of its own.
    QTest::newRow("lead byte without its continuation")
        << QByteArray("\xC3Z") << QByteArray("?Z\0\0\0\0\0\0\0\0", 10);
    QTest::newRow("empty") << QByteArray() << QByteArray(10, '\0');
}

void TestRadioFrames::radioNames()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, name);
    uint8_t out[10];
    // Every byte starts as 0xEE, so one that radioName failed to write would show in the
    // comparison.
    std::fill(out, out + 10, 0xEE);
    kite::radio::radioName(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), out, 10);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 10), name);
    // Whatever the input was, the result must pass the radio's own text check. The empty row shows
    // that zeros alone pass it too.
    QVERIFY(kite::radio::isNameText(out, 10));
}

// The parser works on bytes in memory and needs no event loop, so the tests run without an
// application object.
QTEST_APPLESS_MAIN(TestRadioFrames)
#include "tst_radioframes.moc"
