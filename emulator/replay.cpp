// Playing a recording back: the reader of the recording file and the units
// that answer from it.
#include "replay.h"

#include "internal.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace kemu {

namespace {

// ---------------------------------------------------------------- JSON

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Enough JSON for one line of a recording: any value, nested at most a few
// levels, numbers kept as integers when they are.
struct JValue {
    // Number marks a valid number that has a fraction or an exponent, or that does not fit a long
    // long. Its value is not kept, so integerField refuses it like any other wrong type.
    enum Type { Null, Bool, Integer, Number, String, Array, Object } type = Null;
    // Also holds the value of a Bool: 1 for true, 0 for false.
    long long integer = 0;
    std::string text;
    std::vector<JValue> items;
    std::vector<std::pair<std::string, JValue>> members;

    const JValue *member(const char *name) const
    {
        // A linear search in file order, so the first of two members with the same name wins.
        // Anything but an object has no members and gives null. The pointer is into this value and
        // lasts only as long as it does.
        for (const auto &m : members)
            if (m.first == name)
                return &m.second;
        return nullptr;
    }
};

// A recursive descent reader over one line. All helpers share the position p: each is entered with
// p on its first character and, on success, leaves p just behind its last. After a failure p stays
// where it was and the reader is of no further use.
class JsonReader {
public:
    JsonReader(const char *begin, const char *end) : p(begin), e(end) {}

    // Reads exactly one value and accepts nothing but white space behind it. On failure `out` may
    // be partly filled, and `why`, which may be null, gets the reason.
    bool document(JValue *out, std::string *why)
    {
        skip();
        if (!value(out, 0))
            return fail(why);
        skip();
        if (p != e) {
            m_why = "text after the object";
            return fail(why);
        }
        return true;
    }

private:
    // Bounds the recursion between value(), object() and array(), so a line full of brackets
    // cannot use up the stack. The outermost value has depth 0: nine nested arrays are accepted,
    // but a value inside the ninth has depth 9 and is refused.
    static constexpr int MaxDepth = 8;

    bool fail(std::string *why)
    {
        // Not every failing path sets a reason; those that do not get the general text here.
        if (why)
            *why = m_why.empty() ? "not valid JSON" : m_why;
        return false;
    }
    void skip()
    {
        while (p != e && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
    }
    bool literal(const char *word)
    {
        for (const char *w = word; *w; ++w, ++p)
            if (p == e || *p != *w)
                return false;
        return true;
    }
    bool value(JValue *v, int depth)
    {
        if (depth > MaxDepth) {
            m_why = "nested too deeply";
            return false;
        }
        if (p == e) {
            m_why = "the line ends inside a value";
            return false;
        }
        switch (*p) {
        case '{':
            return object(v, depth);
        case '[':
            return array(v, depth);
        case '"':
            v->type = JValue::String;
            return string(&v->text);
        case 't':
            v->type = JValue::Bool;
            v->integer = 1;
            return literal("true");
        case 'f':
            v->type = JValue::Bool;
            return literal("false");
        case 'n':
            v->type = JValue::Null;
            return literal("null");
        default:
            return number(v);
        }
    }
    bool object(JValue *v, int depth)
    {
        v->type = JValue::Object;
        ++p;
        skip();
        // The empty object is settled before the loop, because every round of the loop demands a
        // member. That is also why a comma right before the closing brace is refused. array()
        // works the same way.
        if (p != e && *p == '}') {
            ++p;
            return true;
        }
        for (;;) {
            skip();
            std::string name;
            if (p == e) {
                m_why = "the line ends inside a value";
                return false;
            }
            if (*p != '"' || !string(&name)) {
                // string() may have set a closer reason, such as an unknown escape, which must not
                // be overwritten.
                m_why = m_why.empty() ? "a member without a name" : m_why;
                return false;
            }
            skip();
            if (p == e || *p != ':')
                return false;
            ++p;
            skip();
            JValue member;
            if (!value(&member, depth + 1))
                return false;
            v->members.emplace_back(std::move(name), std::move(member));
            skip();
            if (p == e)
                return false;
            if (*p == '}') {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
        }
    }
    bool array(JValue *v, int depth)
    {
        v->type = JValue::Array;
        ++p;
        skip();
        if (p != e && *p == ']') {
            ++p;
            return true;
        }
        for (;;) {
            skip();
            JValue item;
            if (!value(&item, depth + 1))
                return false;
            v->items.push_back(std::move(item));
            skip();
            if (p == e)
                return false;
            if (*p == ']') {
                ++p;
                return true;
            }
            if (*p != ',')
                return false;
            ++p;
        }
    }
    bool string(std::string *out)
    {
        ++p;  // the quote
        while (p != e && *p != '"') {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20) {
                m_why = "a control character in a string";
                return false;
            }
            if (c != '\\') {
                *out += char(c);
                ++p;
                continue;
            }
            // Steps over the backslash. The switch then consumes the escaped character itself, so
            // an escaped quote does not end the loop.
            if (++p == e)
                return false;
            switch (*p++) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    // The end of the line counts as a bad digit, so p is not read there. Four good
                    // digits give one code: 00e9 becomes 0xE9, which is below 0x800 and is stored
                    // as the two bytes C3 A9.
                    const int h = p == e ? -1 : hexDigit(*p++);
                    if (h < 0)
                        return false;
                    code = code * 16 + unsigned(h);
                }
                // Text fields only name things: keep the code point as UTF-8.
                if (code < 0x80) {
                    *out += char(code);
                } else if (code < 0x800) {
                    *out += char(0xC0 | (code >> 6));
                    *out += char(0x80 | (code & 0x3F));
                } else {
                    *out += char(0xE0 | (code >> 12));
                    *out += char(0x80 | ((code >> 6) & 0x3F));
                    *out += char(0x80 | (code & 0x3F));
                }
                break;
            }
            default:
                m_why = "an unknown escape in a string";
                return false;
            }
        }
        if (p == e) {
            m_why = "a string that does not end";
            return false;
        }
        ++p;
        return true;
    }
    bool number(JValue *v)
    {
        bool negative = false;
        if (p != e && *p == '-') {
            negative = true;
            ++p;
        }
        if (p == e || *p < '0' || *p > '9') {
            m_why = "an unexpected character";
            return false;
        }
        unsigned long long magnitude = 0;
        bool overflow = false;
        while (p != e && *p >= '0' && *p <= '9') {
            const unsigned digit = unsigned(*p++ - '0');
            // Tests before multiplying, so the sum never wraps. With 1844674407370955161 read so
            // far, a further 5 just fits 64 bits and a further 6 sets the flag. The digits after
            // an overflow are still consumed, so the reader ends up behind the number.
            if (magnitude > (ULLONG_MAX - digit) / 10)
                overflow = true;
            else
                magnitude = magnitude * 10 + digit;
        }
        bool integral = true;
        if (p != e && *p == '.') {
            integral = false;
            ++p;
            if (p == e || *p < '0' || *p > '9')
                return false;
            while (p != e && *p >= '0' && *p <= '9')
                ++p;
        }
        if (p != e && (*p == 'e' || *p == 'E')) {
            integral = false;
            ++p;
            if (p != e && (*p == '+' || *p == '-'))
                ++p;
            if (p == e || *p < '0' || *p > '9')
                return false;
            while (p != e && *p >= '0' && *p <= '9')
                ++p;
        }
        if (!integral || overflow || magnitude > (unsigned long long)LLONG_MAX) {
            v->type = JValue::Number;  // valid JSON, but never one of ours
            return true;
        }
        v->type = JValue::Integer;
        // The magnitude is at most LLONG_MAX here, so the negation cannot overflow. The price is
        // that LLONG_MIN itself counts as a Number.
        v->integer = negative ? -(long long)magnitude : (long long)magnitude;
        return true;
    }

    const char *p;
    const char *e;
    std::string m_why;
};

// ---------------------------------------------------------------- events

struct Event {
    // UnitListed and Gone, together with transfers that failed because the device was lost, drive
    // plugging. Open, Close and Stopped are checked and kept but cause nothing during playback.
    enum Kind { UnitListed, Gone, Open, Close, Stopped, Transfer } kind = Transfer;
    // Time of the event in the recording; differences of it become playback delays in
    // milliseconds.
    long long t = 0;
    // The unit's id in the recording, counted from 1. Transfers, opens and closes may carry 0,
    // which stands for no listed unit.
    int unit = 0;
    // Transfers.
    bool out = false;
    int endpoint = 0;
    int length = 0;
    int rc = 0;
    int done = 0;
    // How long the transfer took: t + ms is the moment it ended, and answers are timed from there.
    long long ms = 0;
    // Set when the recording holds only the digest of the bytes: `sha` is then valid, `data` is
    // empty, and `length` is the only trace of the size.
    bool hashed = false;
    Bytes data;
    std::array<uint8_t, 32> sha{};
};

// An OUT transfer that reached the unit; a failed one never did.
bool isRequest(const Event &e)
{
    // The unit test also protects the callers, which use unit - 1 as an index into the groups.
    return e.kind == Event::Transfer && e.out && e.unit > 0 && e.rc == 0;
}

bool isBusEvent(const Event &e)
{
    // A transfer that ended with LIBUSB_ERROR_NO_DEVICE is taken as an unplug too. It may come
    // before the matching Gone event; apply() ignores whichever comes second.
    return e.kind == Event::UnitListed || e.kind == Event::Gone
        || (e.kind == Event::Transfer && e.rc == LIBUSB_ERROR_NO_DEVICE);
}

std::array<uint8_t, 32> sha256(const Bytes &data)
{
    std::array<uint8_t, 32> digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}

std::string hexText(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Thrown by the field readers and by parse() for anything wrong in a line, and caught in parse(),
// which adds the line number. The text here therefore names only the field or the rule.
class LineError {
public:
    explicit LineError(std::string text) : message(std::move(text)) {}
    std::string message;
};

// The field must be there and lie within lo and hi, both included. Because of this check callers
// can cast the result to int or uint8_t without losing anything.
long long integerField(const JValue &o, const char *name, long long lo, long long hi)
{
    const JValue *v = o.member(name);
    if (!v)
        throw LineError(std::string("no \"") + name + "\"");
    if (v->type != JValue::Integer || v->integer < lo || v->integer > hi)
        throw LineError(std::string("\"") + name + "\" is not a whole number from " + std::to_string(lo) + " to "
                        + std::to_string(hi));
    return v->integer;
}

// The reference is into `o`, so it must not outlive the parsed line.
const std::string &stringField(const JValue &o, const char *name)
{
    const JValue *v = o.member(name);
    if (!v || v->type != JValue::String)
        throw LineError(std::string("no text \"") + name + "\"");
    return v->text;
}

// Hex digits, two per byte; `digits` > 0 asks for exactly that many.
Bytes hexField(const JValue &o, const char *name, size_t digits = 0)
{
    const std::string &s = stringField(o, name);
    if (s.size() % 2 || (digits && s.size() != digits))
        throw LineError(std::string("\"") + name + "\" is not " + (digits ? std::to_string(digits) + " " : "")
                        + "hex digits");
    Bytes out(s.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) {
        const int h = hexDigit(s[i]);
        if (h < 0)
            throw LineError(std::string("\"") + name + "\" is not hex digits");
        // The bytes start at zero and each digit shifts the one before it up: for a5 the byte
        // becomes 10 and then 10 * 16 + 5 = 165.
        out[i / 2] = uint8_t(out[i / 2] * 16 + h);
    }
    return out;
}

uint16_t hexWord(const JValue &o, const char *name)
{
    // Exactly four digits, high byte first: 22ca gives 0x22CA.
    const Bytes b = hexField(o, name, 4);
    return uint16_t((b[0] << 8) | b[1]);
}

constexpr size_t MaxLineBytes = 4u << 20;
// Well within int, so `len` and `done`, which is limited by `len`, can be stored as int.
constexpr long long MaxTransferBytes = 16ll << 20;
constexpr size_t MaxUnits = 4096;

}  // namespace

// ---------------------------------------------------------------- the player

struct Replay::Data : std::enable_shared_from_this<Replay::Data> {
    std::vector<Event> events;
    std::vector<UnitInfo> units;          // by id - 1
    // Units with the same identity share one group. A unit that was unplugged and listed again
    // under a new id can therefore be answered from the requests of its earlier life.
    std::vector<std::string> groups;      // identity of each unit, by id - 1
    std::map<std::string, std::vector<size_t>> index;  // group + request -> OUT events, in order
    // Saves work in onOut(): a digest is computed only when a hashed request of the same length
    // exists in the group.
    std::map<std::string, std::set<size_t>> hashedLengths;  // group -> lengths of requests kept as SHA-256
    // Set as soon as an event is scheduled, not when it takes effect, so that no event is
    // scheduled twice.
    std::vector<bool> applied;            // bus events done or scheduled
    // Holds the same events as `applied` does not, but ordered, so that match() can find the next
    // one after the cursor.
    std::set<size_t> pendingBus;          // bus events neither
    // An index into `events`, -1 before the first match. It moves back when a request is matched
    // to an earlier place.
    long cursor = -1;                     // the last request matched
    bool started = false;
    std::vector<Bytes> unmatched;
    // Compares the bytes alone, so the same unknown request is listed once, whichever unit gets it
    // and however often it is repeated.
    std::set<Bytes> unmatchedSeen;
    size_t transferCount = 0;

    void onOut(const Device &device, const Bytes &bytes);
    long match(const std::vector<size_t> &positions) const;
    void answer(Device &device, size_t request);
    void scheduleBusEvents(size_t from, size_t to, long long base);
    void apply(size_t event);
    int unitOf(const Device &device) const
    {
        for (const UnitInfo &u : units)
            if (u.device.get() == &device)
                return u.id;
        return 0;
    }
    long nextRequest(size_t after) const
    {
        // Looks at the requests of all units, not just one. start() passes size_t(-1), where after
        // + 1 wraps to 0 and the search begins at the first event.
        for (size_t i = after + 1; i < events.size(); ++i)
            if (isRequest(events[i]))
                return long(i);
        return -1;
    }
};

namespace {

class ReplayDevice : public Device {
public:
    ReplayDevice(const libusb_device_descriptor &d, std::vector<int> interfaces) : Device(d, std::move(interfaces))
    {
        // The endpoints answer on whichever interface the host claimed: the
        // recording says which one a program claimed, not which one it must.
        setEndpointInterface(-1);
    }
    void onOut(const Bytes &data) override
    {
        // Once the Replay is gone, or has let go of the device in its destructor, the host's data
        // is dropped without an answer.
        if (auto d = player.lock())
            d->onOut(*this, data);
    }
    void deliver(Bytes data, uint32_t delayMs) { queueIn(std::move(data), delayMs); }

    // Weak, because Data owns the devices through `units`; a shared pointer back would keep both
    // alive for ever.
    std::weak_ptr<Replay::Data> player;
};

std::string requestKey(const std::string &group, const Event &e)
{
    // The letter keeps digests and plain bytes apart, so 32 plain bytes that equal a digest do not
    // match it. onOut() builds the same keys by hand, and both must change together.
    if (e.hashed)
        return group + 'S' + std::string(e.sha.begin(), e.sha.end());
    return group + 'D' + std::string(e.data.begin(), e.data.end());
}

}  // namespace

// The nearest recorded request after the last match with no plug or unplug
// still to come on the way (the same state); else the nearest earlier one;
// else the nearest later one at all.
long Replay::Data::match(const std::vector<size_t> &positions) const
{
    // `positions` is sorted, since parse() fills it in event order. upper_bound leaves out the
    // cursor itself, so a repeated request moves on to its next recorded occurrence instead of
    // getting the same answer again.
    const auto later =
        cursor >= 0 ? std::upper_bound(positions.begin(), positions.end(), size_t(cursor)) : positions.begin();
    if (later != positions.end()) {
        // With positions 3 and 9, the cursor at 5 and a plug event pending at 7, the 9 is not
        // taken yet and the request is answered from 3. Without the event at 7 it is answered from
        // 9.
        const auto firstPending = cursor >= 0 ? pendingBus.upper_bound(size_t(cursor)) : pendingBus.begin();
        if (firstPending == pendingBus.end() || *firstPending > *later)
            return long(*later);
    }
    if (later != positions.begin())
        return long(*std::prev(later));
    // Reached with nothing earlier to fall back on, so the match lies beyond a pending plug or
    // unplug. onOut() then carries out the events that were jumped over.
    return later != positions.end() ? long(*later) : -1;
}

// One request from the host: find its place in the recording, bring the bus up to that place,
// queue the recorded answers, then schedule the bus events that follow it. It takes no lock
// itself, while start(), unmatched() and the destructor do.
void Replay::Data::onOut(const Device &device, const Bytes &bytes)
{
    const int unit = unitOf(device);
    if (unit <= 0)
        return;
    const std::string &group = groups[size_t(unit - 1)];
    const std::vector<size_t> *positions = nullptr;
    // Plain bytes are tried first; the digest is only for requests that the recording does not
    // hold in full.
    std::string key = group + 'D' + std::string(bytes.begin(), bytes.end());
    auto it = index.find(key);
    if (it != index.end()) {
        positions = &it->second;
    } else {
        auto lengths = hashedLengths.find(group);
        if (lengths != hashedLengths.end() && lengths->second.count(bytes.size())) {
            const std::array<uint8_t, 32> digest = sha256(bytes);
            it = index.find(group + 'S' + std::string(digest.begin(), digest.end()));
            if (it != index.end())
                positions = &it->second;
        }
    }
    if (!positions) {
        // The host gets no answer here; the bytes are kept for report().
        if (unmatchedSeen.insert(bytes).second)
            unmatched.push_back(bytes);
        return;
    }
    const long found = match(*positions);
    if (found < 0)
        return;
    const size_t request = size_t(found);
    // Jumping ahead: what happened on the bus in between happens now.
    if (found > cursor + 1)
        scheduleBusEvents(size_t(cursor + 1), request, LLONG_MIN);
    // Must come after the jump above, which still needs the old cursor. After a step back nothing
    // is undone on the bus: events already applied stay applied.
    cursor = found;
    answer(const_cast<Device &>(device), request);
    const long next = nextRequest(request);
    const Event &r = events[request];
    // Only events up to the next request of any unit are released. What comes later waits until
    // the host gets there, so a slow host does not find a unit gone too early. After the last
    // request everything left is released.
    scheduleBusEvents(request + 1, next < 0 ? events.size() : size_t(next), r.t + r.ms);
}

// The IN transfers the unit delivered after `request`, until its next one.
void Replay::Data::answer(Device &device, size_t request)
{
    auto *replay = dynamic_cast<ReplayDevice *>(&device);
    if (!replay)
        return;
    const Event &r = events[request];
    // Delays count from the end of the recorded request. A request with t 100 and ms 2 ends at
    // 102; an IN transfer with t 101 and ms 9 ends at 110 and is delivered after 8 ms.
    const long long sent = r.t + r.ms;
    for (size_t i = request + 1; i < events.size(); ++i) {
        const Event &e = events[i];
        // Compares the recorded unit, not the asking one: the request may have been matched to a
        // twin with the same identity, whose answers are then delivered to `device`.
        if (e.kind != Event::Transfer || e.unit != r.unit)
            continue;
        if (isRequest(e))
            break;
        if (e.out)
            continue;
        if (e.rc != 0)
            continue;  // timeouts come by themselves; a lost unit is a bus event
        const long long arrived = e.t + e.ms - sent;
        // An IN transfer may have ended before the request did; its delay is then 0. The upper
        // limit keeps the cast to 32 bits from wrapping.
        replay->deliver(e.data, uint32_t(std::min<long long>(std::max<long long>(arrived, 0), UINT32_MAX)));
    }
}

// Bus events in [from, to) not yet done: each as long after `base` as in
// the recording (at once with LLONG_MIN).
void Replay::Data::scheduleBusEvents(size_t from, size_t to, long long base)
{
    // Weak, so that an event still waiting does nothing once the Replay has been destroyed,
    // instead of plugging a unit of a recording no longer in use.
    std::weak_ptr<Data> self = shared_from_this();
    for (size_t i = from; i < to && i < events.size(); ++i) {
        if (applied[i] || !isBusEvent(events[i]))
            continue;
        // Marked before apply() runs, for both the immediate and the delayed case, so a later call
        // over the same range skips it.
        applied[i] = true;
        pendingBus.erase(i);
        // LLONG_MIN is tested first because subtracting it would overflow. An event recorded
        // before `base` is overdue and gets delay 0.
        const long long delay = base == LLONG_MIN ? 0 : std::max<long long>(events[i].t - base, 0);
        if (delay == 0) {
            apply(i);
            continue;
        }
        at(uint32_t(std::min<long long>(delay, UINT32_MAX)), [self, i] {
            if (auto d = self.lock())
                d->apply(i);
        });
    }
}

void Replay::Data::apply(size_t i)
{
    const Event &e = events[i];
    // A failed transfer may belong to no unit, and then there is nothing to unplug.
    if (e.unit <= 0 || size_t(e.unit) > units.size())
        return;
    const std::shared_ptr<Device> &device = units[size_t(e.unit - 1)].device;
    // Every other kind of bus event means the unit is lost. The test of the present state makes
    // repeated events harmless.
    if (e.kind == Event::UnitListed) {
        if (!device->plugged())
            plug(device);
    } else if (device->plugged()) {
        unplug(device);
    }
}

// ---------------------------------------------------------------- Replay

Replay::Replay() : d(std::make_shared<Data>()) {}

Replay::~Replay()
{
    std::lock_guard<std::recursive_mutex> lock(detail::state().mutex);
    // A file refused half way has no devices yet.
    for (UnitInfo &u : d->units) {
        if (!u.device)
            continue;
        // Cuts the device off from the player before the unplug, since someone else may still hold
        // the device afterwards.
        if (auto *r = dynamic_cast<ReplayDevice *>(u.device.get()))
            r->player.reset();
        if (u.device->plugged())
            unplug(u.device);
    }
}

std::shared_ptr<Replay> Replay::load(const std::string &path, std::string *error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        if (error)
            *error = path + ": cannot be read";
        return nullptr;
    }
    // Takes the size first, so that an oversized file is refused before memory is set aside for
    // it. The file is opened as binary so that this size equals the number of bytes read.
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || size > (std::streamoff(1) << 30)) {
        if (error)
            *error = path + ": not a recording (larger than 1 GiB)";
        return nullptr;
    }
    file.seekg(0);
    std::string text(size_t(size), '\0');
    // A read that comes up short fails as a whole. An empty file passes here and is refused by
    // parse().
    if (!file.read(&text[0], size)) {
        if (error)
            *error = path + ": cannot be read";
        return nullptr;
    }
    std::string why;
    std::shared_ptr<Replay> replay = parse(text, &why);
    if (!replay && error)
        *error = path + ": " + why;
    return replay;
}

// Goes over the text line by line into `events` and `units`, and only when all of it is good makes
// the devices and the lookup tables. The first fault ends it: the result is null and `error`, if
// given, names the line.
std::shared_ptr<Replay> Replay::parse(const std::string &text, std::string *error)
{
    std::shared_ptr<Replay> replay(new Replay);
    Data &d = *replay->d;
    size_t lineNo = 0;
    size_t pos = 0;
    bool stopped = false;
    try {
        while (pos < text.size()) {
            ++lineNo;
            size_t end = text.find('\n', pos);
            const bool cut = end == std::string::npos;
            if (cut)
                end = text.size();
            // The first line is left out on purpose: if it is too long it is not parsed, and the
            // check below then says that this is no recording at all.
            if (end - pos > MaxLineBytes && lineNo > 1)
                throw LineError("the line is longer than 4 MiB");
            JValue o;
            std::string why;
            const bool json = end - pos <= MaxLineBytes
                && JsonReader(text.data() + pos, text.data() + end).document(&o, &why);
            pos = end + 1;
            // Comes before the check for a cut-off line, so that a foreign file without line feeds
            // is called foreign and not truncated.
            if (lineNo == 1) {
                const JValue *kind = json && o.type == JValue::Object ? o.member("recording") : nullptr;
                if (!kind || kind->type != JValue::String || kind->text != "kite-usb")
                    throw LineError("not a recording of KiteManager's USB traffic");
            }
            // Every line the recorder writes ends with its line feed.
            if (cut)
                throw LineError("the line is cut off (the file is truncated)");
            // The heading carries no event, so it is done with once its version is accepted.
            if (lineNo == 1) {
                const long long version = integerField(o, "version", 0, INT_MAX);
                if (version != 1)
                    throw LineError("recording version " + std::to_string(version) + " is not supported (1 is)");
                continue;
            }
            if (!json)
                throw LineError(why);
            if (o.type != JValue::Object)
                throw LineError("not a JSON object");
            if (stopped)
                throw LineError("a line after the recording stopped");
            Event e;
            // The limit of a quarter, also put on `ms`, keeps t + ms and the differences formed
            // from it during playback within a long long.
            e.t = integerField(o, "t", 0, LLONG_MAX / 4);
            const JValue *event = o.member("event");
            if (event) {
                if (event->type != JValue::String)
                    throw LineError("\"event\" is not a text");
                const std::string &name = event->text;
                if (name == "stopped") {
                    e.kind = Event::Stopped;
                    stopped = true;
                    d.events.push_back(e);
                    continue;
                }
                if (name == "unit") {
                    e.kind = Event::UnitListed;
                    e.unit = int(integerField(o, "unit", 1, MaxUnits));
                    // Ids must run 1, 2, 3 and so on, because `units` and `groups` are both
                    // indexed by id - 1.
                    if (size_t(e.unit) != d.units.size() + 1)
                        throw LineError("unit " + std::to_string(e.unit) + " out of turn");
                    UnitInfo u;
                    u.id = e.unit;
                    u.descriptor = makeDescriptor(hexWord(o, "vid"), hexWord(o, "pid"), hexWord(o, "bcd"),
                                                  uint8_t(integerField(o, "class", 0, 255)));
                    const JValue *itfs = o.member("interfaces");
                    if (!itfs || itfs->type != JValue::Array || itfs->items.size() > 32)
                        throw LineError("\"interfaces\" is not a list of interface numbers");
                    for (const JValue &n : itfs->items) {
                        if (n.type != JValue::Integer || n.integer < 0 || n.integer > 255)
                            throw LineError("\"interfaces\" is not a list of interface numbers");
                        u.interfaces.push_back(int(n.integer));
                    }
                    // Checked for presence and range only; playback does not use the recorded
                    // place on the bus.
                    integerField(o, "bus", 0, 255);
                    integerField(o, "port", 0, 255);
                    integerField(o, "address", 0, 255);
                    d.units.push_back(u);
                    // Identity in a fixed form of 18 characters, such as 22ca:1111:0100:00 and a
                    // closing bar. The fixed length keeps the group and the request bytes apart in
                    // the index keys.
                    char group[32];
                    std::snprintf(group, sizeof group, "%04x:%04x:%04x:%02x|", unsigned(u.descriptor.idVendor),
                                  unsigned(u.descriptor.idProduct), unsigned(u.descriptor.bcdDevice),
                                  unsigned(u.descriptor.bDeviceClass));
                    d.groups.push_back(group);
                } else if (name == "gone" || name == "open" || name == "close") {
                    e.kind = name == "gone" ? Event::Gone : name == "open" ? Event::Open : Event::Close;
                    e.unit = int(integerField(o, "unit", name == "gone" ? 1 : 0, MaxUnits));
                    if (size_t(e.unit) > d.units.size())
                        throw LineError("unit " + std::to_string(e.unit) + " was not listed before");
                    if (e.kind == Event::Open) {
                        const long long itf = integerField(o, "interface", -1, 255);
                        e.rc = int(integerField(o, "rc", INT_MIN, INT_MAX));
                        // Only an open that succeeded proves that the interface exists; a failed
                        // one may name an interface the unit does not have.
                        if (e.unit > 0 && e.rc == 0) {
                            const std::vector<int> &have = d.units[size_t(e.unit - 1)].interfaces;
                            if (std::find(have.begin(), have.end(), int(itf)) == have.end())
                                throw LineError("unit " + std::to_string(e.unit) + " has no interface "
                                                + std::to_string(itf));
                        }
                    }
                } else {
                    throw LineError("unknown event \"" + name + "\"");
                }
                d.events.push_back(e);
                continue;
            }
            e.kind = Event::Transfer;
            e.unit = int(integerField(o, "unit", 0, MaxUnits));
            if (size_t(e.unit) > d.units.size())
                throw LineError("unit " + std::to_string(e.unit) + " was not listed before");
            const Bytes ep = hexField(o, "ep", 2);
            e.endpoint = ep[0];
            // The top bit of a USB endpoint address gives the direction: 0x02 is OUT, 0x82 is IN.
            e.out = (e.endpoint & 0x80) == 0;
            e.length = int(integerField(o, "len", 0, MaxTransferBytes));
            integerField(o, "timeout", 0, UINT32_MAX);
            e.rc = int(integerField(o, "rc", INT_MIN, INT_MAX));
            e.done = int(integerField(o, "done", 0, e.length));
            e.ms = integerField(o, "ms", 0, LLONG_MAX / 4);
            const bool hasData = o.member("data") != nullptr;
            const bool hasSha = o.member("sha256") != nullptr;
            // True when both are there or both are missing; each is refused.
            if (hasData == hasSha)
                throw LineError("a transfer needs either \"data\" or \"sha256\"");
            if (hasSha) {
                // Bytes from the unit must be there in full, since they have to be delivered
                // again. For a request a digest is enough to recognise it.
                if (!e.out)
                    throw LineError("\"sha256\" on a transfer from the unit");
                const Bytes digest = hexField(o, "sha256", 64);
                std::copy(digest.begin(), digest.end(), e.sha.begin());
                e.hashed = true;
            } else {
                e.data = hexField(o, "data");
                // An OUT transfer keeps all the host wanted to send, an IN transfer only what
                // arrived.
                if (int(e.data.size()) != (e.out ? e.length : e.done))
                    throw LineError(e.out ? "\"data\" is not \"len\" bytes long" : "\"data\" is not \"done\" bytes long");
            }
            ++d.transferCount;
            d.events.push_back(std::move(e));
        }
        if (lineNo == 0)
            throw LineError("the file is empty");
    } catch (const LineError &failure) {
        if (error)
            *error = lineNo <= 1 && text.empty() ? std::string("the file is empty")
                                                 : "line " + std::to_string(lineNo) + ": " + failure.message;
        return nullptr;
    }

    // The devices, and the requests by identity.
    for (UnitInfo &u : d.units) {
        auto device = std::make_shared<ReplayDevice>(u.descriptor, u.interfaces);
        // `d` must already be held by a shared_ptr for this, which the constructor of Replay sees
        // to.
        device->player = d.shared_from_this();
        u.device = device;
    }
    for (size_t i = 0; i < d.events.size(); ++i) {
        const Event &e = d.events[i];
        if (!isRequest(e))
            continue;
        const std::string &group = d.groups[size_t(e.unit - 1)];
        // Events are visited in order, so each list comes out ascending, as match() needs for its
        // binary search.
        d.index[requestKey(group, e)].push_back(i);
        if (e.hashed)
            d.hashedLengths[group].insert(size_t(e.length));
    }
    d.applied.assign(d.events.size(), false);
    for (size_t i = 0; i < d.events.size(); ++i)
        if (isBusEvent(d.events[i]))
            d.pendingBus.insert(i);
    return replay;
}

// Plays the bus events before the first request, with delays counted from now. Units listed at
// time 0 are plugged before this returns. Without any request in the recording the whole bus
// history is scheduled. A second call does nothing.
void Replay::start()
{
    std::lock_guard<std::recursive_mutex> lock(detail::state().mutex);
    if (d->started)
        return;
    d->started = true;
    const long first = d->nextRequest(size_t(-1));
    d->scheduleBusEvents(0, first < 0 ? d->events.size() : size_t(first), 0);
}

const std::vector<Replay::UnitInfo> &Replay::units() const
{
    return d->units;
}

size_t Replay::transfers() const
{
    return d->transferCount;
}

std::vector<Bytes> Replay::unmatched() const
{
    std::lock_guard<std::recursive_mutex> lock(detail::state().mutex);
    return d->unmatched;
}

std::string Replay::report() const
{
    // Works on a copy, so the lock is not held while the text is put together.
    const std::vector<Bytes> missing = unmatched();
    if (missing.empty())
        return std::string();
    std::ostringstream out;
    out << missing.size() << (missing.size() == 1 ? " request" : " requests")
        << " the recording never saw got no answer:\n";
    // Keeps the report short: at most 20 requests with the first 64 bytes of each. The count in
    // the heading still covers all of them.
    const size_t shown = std::min<size_t>(missing.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
        const Bytes &b = missing[i];
        out << "  " << hexText(Bytes(b.begin(), b.begin() + long(std::min<size_t>(b.size(), 64))))
            << (b.size() > 64 ? "... (" + std::to_string(b.size()) + " bytes)" : std::string()) << '\n';
    }
    if (missing.size() > shown)
        out << "  and " << missing.size() - shown << " more\n";
    return out.str();
}

}  // namespace kemu
