// The device base: IN queue, records and faults.
#include "internal.h"

#include <algorithm>
#include <climits>

namespace kemu {

using namespace detail;

using Guard = std::lock_guard<std::recursive_mutex>;

// Length and type are overwritten whatever the caller passed. The last interface in the list gets
// the bulk endpoints, and an empty list gives -1, which means any interface.
Device::Device(const libusb_device_descriptor &descriptor, std::vector<int> interfaces)
    : m_descriptor(descriptor), m_interfaces(std::move(interfaces))
{
    m_descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
    m_descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    m_endpointInterface = m_interfaces.empty() ? -1 : m_interfaces.back();
}

Device::~Device() = default;

bool Device::hasInterface(int number) const
{
    return std::find(m_interfaces.begin(), m_interfaces.end(), number) != m_interfaces.end();
}

// Returns a copy made under the lock, so a test can inspect it while another thread keeps adding
// transfers.
std::vector<Bytes> Device::outTransfers() const
{
    Guard lock(state().mutex);
    return m_out;
}

std::vector<Bytes> Device::frames() const
{
    Guard lock(state().mutex);
    return m_frames;
}

std::vector<Bytes> Device::badFrames() const
{
    Guard lock(state().mutex);
    return m_badFrames;
}

std::vector<int> Device::unknownCommands() const
{
    Guard lock(state().mutex);
    return m_unknown;
}

// Clears only what was recorded; faults and queued IN data stay.
void Device::clearRecords()
{
    Guard lock(state().mutex);
    m_out.clear();
    m_frames.clear();
    m_badFrames.clear();
    m_unknown.clear();
}

// Faults are kept in the order added, and takeFault() uses the first that applies, so an earlier
// fault hides a later one for the same code.
void Device::addFault(const Fault &fault)
{
    Guard lock(state().mutex);
    m_faults.push_back(fault);
}

void Device::clearFaults()
{
    Guard lock(state().mutex);
    m_faults.clear();
    // Zeroing the count is enough to end failOut(), because BusAccess::outFailure() tests it
    // before anything else. Refused opens and claims are not affected.
    m_outFailTimes = 0;
}

// Replaces any earlier setting instead of adding to it. With after 2 and times 1, two transfers
// pass, the third returns the error and the fourth passes again.
void Device::failOut(int error, int after, int times)
{
    Guard lock(state().mutex);
    m_outError = error;
    m_outFailAfter = after;
    m_outFailTimes = times;
}

void Device::refuseOpen(bool on)
{
    Guard lock(state().mutex);
    m_refuseOpen = on;
}

// Collects the numbers in order and checks the separators between them. For "1-4.2" it gathers 1,
// 4, 2 and returns bus 1 with ports 4 and 2. The outputs are written only on success.
bool parsePort(const std::string &path, uint8_t *bus, std::vector<uint8_t> *ports)
{
    // BUS-PORT[.PORT...]: decimal numbers 1..255, at most 7 ports.
    std::vector<unsigned> numbers;
    unsigned value = 0;
    bool digits = false;
    size_t dash = std::string::npos;
    // One step past the end supplies a terminator, so the last number is closed by the same code
    // as those before it.
    for (size_t i = 0; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '\0';
        if (c >= '0' && c <= '9') {
            value = value * 10 + unsigned(c - '0');
            // Checked after each digit, so a long run of digits is refused before the value can
            // overflow.
            if (value > 255)
                return false;
            digits = true;
            continue;
        }
        // A separator or the end must follow a number above zero; this refuses "1-", "1-2..3" and
        // "0-1".
        if (!digits || value == 0)
            return false;
        if (c == '-') {
            if (dash != std::string::npos)
                return false;
            dash = i;
        } else if (c == '.') {
            if (dash == std::string::npos)
                return false;
        } else if (c != '\0') {
            return false;
        }
        numbers.push_back(value);
        value = 0;
        digits = false;
    }
    // The bus number is counted too, so 8 entries are one bus and the maximum of 7 ports.
    if (dash == std::string::npos || numbers.size() < 2 || numbers.size() > 8)
        return false;
    *bus = uint8_t(numbers[0]);
    ports->assign(numbers.begin() + 1, numbers.end());
    return true;
}

// Parses into locals first, so a refused text leaves the old port unchanged. Whether another
// device uses the port is checked by plug(), not here.
bool Device::setPort(const std::string &path)
{
    uint8_t bus = 0;
    std::vector<uint8_t> ports;
    if (!parsePort(path, &bus, &ports))
        return false;
    Guard lock(state().mutex);
    m_bus = bus;
    m_ports = ports;
    return true;
}

std::string Device::port() const
{
    Guard lock(state().mutex);
    // Bus 0 can stand for no port because parsePort() refuses zero.
    if (m_bus == 0)
        return std::string();
    std::string text = std::to_string(m_bus) + "-";
    for (size_t i = 0; i < m_ports.size(); ++i)
        text += (i ? "." : "") + std::to_string(m_ports[i]);
    return text;
}

// Both values are set on each call, so turning refusal off without an error also puts
// LIBUSB_ERROR_BUSY back.
void Device::refuseClaims(bool on, int error)
{
    Guard lock(state().mutex);
    m_refuseClaims = on;
    m_claimError = error;
}

int Device::claimError() const
{
    Guard lock(state().mutex);
    return m_claimError;
}

void Device::bindKernelDriver(int interface, bool bound)
{
    Guard lock(state().mutex);
    if (bound)
        m_kernelDrivers.insert(interface);
    else
        m_kernelDrivers.erase(interface);
}

bool Device::kernelDriverBound(int interface) const
{
    Guard lock(state().mutex);
    return m_kernelDrivers.count(interface) != 0;
}

bool Device::opensRefused() const
{
    Guard lock(state().mutex);
    return m_refuseOpen;
}

bool Device::claimsRefused() const
{
    Guard lock(state().mutex);
    return m_refuseClaims;
}

// Looking at the front is enough because queueIn() keeps the queue sorted by ready time.
bool Device::hasInAt(int64_t t) const
{
    Guard lock(state().mutex);
    return !m_in.empty() && m_in.front().readyAt <= t;
}

int64_t Device::nextInTime() const
{
    Guard lock(state().mutex);
    return m_in.empty() ? INT64_MAX : m_in.front().readyAt;
}

// Does not look at the ready time, so the caller checks hasInAt() first. An empty result can mean
// an empty queue or a queued zero-length transfer.
Bytes Device::takeIn(size_t maxLen)
{
    Guard lock(state().mutex);
    if (m_in.empty())
        return {};
    InItem &item = m_in.front();
    if (item.data.size() <= maxLen) {
        Bytes out = std::move(item.data);
        m_in.pop_front();
        return out;
    }
    // The rest stays queued for the next read.
    Bytes out(item.data.begin(), item.data.begin() + long(maxLen));
    // The remainder keeps its place and ready time: reading a 100-byte item with room for 64
    // leaves 36 bytes that are readable at once.
    item.data.erase(item.data.begin(), item.data.begin() + long(maxLen));
    return out;
}

void Device::dropIn()
{
    Guard lock(state().mutex);
    m_in.clear();
}

// A delayed item does not block later ones. With items ready at 10 and 30 queued, a new one ready
// at 10 goes between them.
void Device::queueIn(Bytes data, uint32_t delayMs)
{
    Guard lock(state().mutex);
    int64_t readyAt = now() + delayMs;
    // Ordered by ready time; equal times keep their order, like a pipe.
    auto pos = std::upper_bound(m_in.begin(), m_in.end(), readyAt,
                                [](int64_t t, const InItem &item) { return t < item.readyAt; });
    m_in.insert(pos, InItem{readyAt, std::move(data)});
    notify();
}

void Device::recordFrame(const Bytes &frame)
{
    Guard lock(state().mutex);
    detail::keepRecord(m_frames, frame, detail::recordLimit());
}

void Device::recordBadFrame(const Bytes &frame)
{
    Guard lock(state().mutex);
    detail::keepRecord(m_badFrames, frame, detail::recordLimit());
}

void Device::recordUnknown(int code)
{
    Guard lock(state().mutex);
    detail::keepRecord(m_unknown, code, detail::recordLimit());
}

// Finds the first fault that applies to this code and uses up one of its times. The copy in out is
// made after the countdown; a negative times value is never reduced.
bool Device::takeFault(int code, Fault *out)
{
    Guard lock(state().mutex);
    for (Fault &f : m_faults) {
        if (f.times == 0 || (f.code != -1 && f.code != code))
            continue;
        // A fault still waiting counts this answer and lets it pass, but the search goes on, so a
        // later fault may still hit the same answer.
        if (f.after > 0) {
            f.after--;
            continue;
        }
        if (f.times > 0)
            f.times--;
        if (out)
            *out = f;
        return true;
    }
    return false;
}

// Fills only two members of the plan, so the other fault kinds get the default behaviour of
// answerWith().
bool Device::answer(int code, std::vector<Bytes> transfers,
                    const std::function<std::vector<Bytes>(int)> &makeAnswer,
                    const std::function<std::vector<Bytes>()> &nak)
{
    AnswerPlan plan;
    plan.makeAnswer = makeAnswer;
    plan.nak = nak;
    return answerWith(code, std::move(transfers), plan);
}

static std::vector<Bytes> cutBytes(const std::vector<Bytes> &transfers, size_t n)
{
    // Zero means no cutting; as a step width it would keep the loop below from ever moving on.
    if (n == 0)
        return transfers;
    std::vector<Bytes> out;
    for (const Bytes &t : transfers) {
        // The inner loop yields nothing for an empty transfer, so it is copied here to survive. A
        // transfer of 10 bytes cut at 4 becomes 4, 4 and 2.
        if (t.empty())
            out.push_back(t);
        for (size_t i = 0; i < t.size(); i += n)
            out.emplace_back(t.begin() + long(i), t.begin() + long(std::min(t.size(), i + n)));
    }
    return out;
}

// At most one fault is applied to an answer. Those that put something in front queue it first with
// no delay, and since equal ready times keep their order, the real answer follows it.
bool Device::answerWith(int code, std::vector<Bytes> transfers, const AnswerPlan &plan)
{
    Guard lock(state().mutex);
    Fault f;
    if (!takeFault(code, &f)) {
        for (Bytes &t : transfers)
            queueIn(std::move(t));
        return true;
    }
    uint32_t delay = 0;
    switch (f.kind) {
    case FaultKind::Silent:
        return false;
    case FaultKind::Unplug:
        // shared_from_this() requires that a shared_ptr owns the device. Unplugging also drops
        // answers still queued from earlier commands.
        unplug(shared_from_this());
        return false;
    case FaultKind::Restart:
        restart(shared_from_this(), f.delayMs);
        return false;
    case FaultKind::Late:
        delay = f.delayMs;
        break;
    case FaultKind::OtherCodeFirst:
        if (plan.makeAnswer)
            for (Bytes &t : plan.makeAnswer(f.otherCode))
                queueIn(std::move(t));
        break;
    case FaultKind::Split:
        // A model that can split along its own block format does so; otherwise the bytes are cut
        // without regard to their meaning.
        transfers = plan.split ? plan.split(f.splitAt) : cutBytes(transfers, f.splitAt);
        break;
    case FaultKind::StaleBefore:
        for (const Bytes &t : f.stale)
            queueIn(t);
        break;
    case FaultKind::Nak:
        // Without a refusal builder nothing is queued, yet the result is still true.
        transfers = plan.nak ? plan.nak() : std::vector<Bytes>{};
        break;
    case FaultKind::WrongLength:
        if (plan.withLength)
            transfers = plan.withLength(f.length);
        break;
    case FaultKind::Foreign:
        if (plan.foreign)
            for (Bytes &t : plan.foreign(f.length))
                queueIn(std::move(t));
        break;
    case FaultKind::EmptyLength:
        if (plan.emptyLength)
            transfers = plan.emptyLength();
        break;
    }
    // Only Late sets a delay, and it applies to each transfer alike, so they become readable
    // together and in order.
    for (Bytes &t : transfers)
        queueIn(std::move(t), delay);
    return true;
}

}  // namespace kemu
