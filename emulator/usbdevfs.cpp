// The usbdevfs front end: a umockdev testbed mirrors the emulated bus, and
// an ioctl handler answers the requests a host makes on the device nodes.
//
// The kernel tells a host that URBs are ready to reap by making the node
// writable (POLLOUT).  A device node here is a FIFO that the front end keeps
// full while nothing is ready and drains when something is, so libusb's
// event loop sleeps and wakes as it would on a real node.
#include "usbdevfs.h"

#include "internal.h"

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <link.h>
#include <linux/usbdevice_fs.h>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
// Attaching the handler to a device node makes umockdev hand the node's
// listening socket to its worker thread (g_main_context_invoke_full) and
// drop its own reference to what it handed over at once, ordered only by a
// reference count inside umockdev that ThreadSanitizer cannot see.  On the
// pump thread the hand-over waits here until the worker is done with it.
namespace {

// Per thread, so just the thread that is attaching waits; calls the worker makes itself go
// straight through.
thread_local bool attaching = false;

// Lives on the stack of the waiting caller. That works because g_main_context_invoke_full() below
// does not return before handOverDone() has set `done`, the last thing the worker does with it.
struct HandOver {
    HandOver(GSourceFunc f, gpointer d, GDestroyNotify n) : function(f), data(d), notify(n) {}
    GSourceFunc function;
    gpointer data;
    GDestroyNotify notify;
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    // GLib's own wake-up is not always one TSan sees (the worker may be
    // dispatching already): this orders what the sender wrote before.
    std::atomic<bool> sent{false};
};

// Passes on the wrapped function's result, so a source that asks to be kept is dispatched again as
// it would be without the wrapper.
gboolean handOverRun(gpointer p)
{
    auto *h = static_cast<HandOver *>(p);
    if (!h->sent.load(std::memory_order_acquire))
        std::abort();  // dispatched before it was sent: cannot happen
    return h->function(h->data);
}

// GLib calls this as the destroy notify, once it will not run the function again. The wrapped
// notify comes first, so its effects too are ordered before the caller goes on.
void handOverDone(gpointer p)
{
    auto *h = static_cast<HandOver *>(p);
    if (h->notify)
        h->notify(h->data);
    // Signal while holding the lock: the waiter destroys `h` as soon as it sees `done`, and it
    // cannot see it before this guard lets go.
    std::lock_guard<std::mutex> guard(h->mutex);
    h->done = true;
    h->doneChanged.notify_all();
}

// Sets the flag for one scope. The destructor clears it unconditionally, so scopes must not nest.
struct Attaching {
    Attaching() { attaching = true; }
    ~Attaching() { attaching = false; }
};

}  // namespace

// Has the name and C linkage of GLib's function, so calls bound to this definition pass through
// here. RTLD_NEXT then finds the next definition in load order, the real one.
extern "C" void g_main_context_invoke_full(GMainContext *context, gint priority, GSourceFunc function,
                                           gpointer data, GDestroyNotify notify)
{
    using Real = void (*)(GMainContext *, gint, GSourceFunc, gpointer, GDestroyNotify);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_main_context_invoke_full"));
    if (!attaching) {
        real(context, priority, function, data, notify);
        return;
    }
    HandOver h(function, data, notify);
    // The store must come before the real call: its release pairs with the acquire in
    // handOverRun(), which makes the constructor's writes visible to the worker.
    h.sent.store(true, std::memory_order_release);
    real(context, priority, handOverRun, &h, handOverDone);
    std::unique_lock<std::mutex> lock(h.mutex);
    // If the calling thread owns the context, GLib runs everything inside the call above and
    // `done` is already true; the predicate then lets this return at once.
    h.doneChanged.wait(lock, [&h] { return h.done; });
}
#else
namespace {
// The empty constructor gives both builds the same `Attaching during;` line without an
// unused-variable warning.
struct Attaching {
    Attaching() {}
};
}  // namespace
#endif

namespace kemu {

using namespace detail;

namespace {

using UsbLock = std::unique_lock<std::recursive_mutex>;

constexpr uint8_t EndpointOut = 0x02;
constexpr uint8_t EndpointIn = 0x81;
constexpr int MaxPacket = 64;
// The deepest socket a testbed holds, below the temporary folder.
constexpr char LongestSocket[] = "/umockdev.XXXXXX/ioctl/dev/bus/usb/255/127";

std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
    return buf;
}

// A plain handle without a destructor: copies share the same two references, and exactly one copy
// may call release(). Moving a URB from queue to queue therefore means copy, then pop, with no
// reference counting.
struct Urb {
    UMockdevIoctlData *urb = nullptr;     // the host's struct usbdevfs_urb
    UMockdevIoctlData *buffer = nullptr;  // its data; null for a zero-length URB
    usbdevfs_urb *fields() const { return reinterpret_cast<usbdevfs_urb *>(urb->data); }
    void release()
    {
        if (buffer)
            g_object_unref(buffer);
        if (urb)
            g_object_unref(urb);
        buffer = urb = nullptr;
    }
};

struct Node;

// One open file of a device node. Node::clients and Node::pendingIn point to it with raw pointers,
// so vanished() has to take it out of both before it is destroyed.
struct Client {
    UMockdevIoctlClient *ioctl = nullptr;
    std::shared_ptr<Node> node;  // null: opened when no device had that node
    // Finished URBs in order of completion, each holding its references until a reap delivers it
    // or the file is closed.
    std::deque<Urb> done;
    std::set<int> claimed;
    bool sawGone = false;        // told ENODEV by a reap after the unplug
    bool reapWaiting = false;    // a blocking REAPURB waits for a URB
};

struct Node {
    std::shared_ptr<Device> model;
    uint8_t address = 0;
    std::string devnode;  // /dev/bus/usb/001/NNN
    std::string syspath;  // /sys/devices/kemu/usbB/PORT
    unsigned bus = 1;
    std::string port;               // 1-4.2
    std::vector<std::string> hubs;  // the ports of the hubs it is behind, outermost first
    std::string fifo;     // the node inside the testbed
    int fifoFd = -1;
    // What the FIFO shows: true when drained (writable), false when full. updateSignal() compares
    // against it to touch the FIFO on changes only.
    bool signalled = false;
    bool gone = false;
    // Set and cleared by apply() alone. It tells a leave change whether its arrival got as far as
    // the testbed.
    bool inTestbed = false;
    std::map<int, std::string> drivers;
    // IN URBs that wait for data, from every open file of the node together, served in order of
    // submission.
    std::deque<std::pair<Client *, Urb>> pendingIn;
    std::set<Client *> clients;
};

// A hub that a device behind it needs in the testbed: libusb reads a
// device's port numbers from the chain of its parents ("1-4.2" is port 2 of
// the device "1-4"), each found by its sysfs name.  It has a devnum of its
// own on its bus and no node: nothing opens it.
struct Hub {
    unsigned bus = 1;
    unsigned address = 0;
    std::string syspath;
    int users = 0;  // devices behind it, on the bus or on their way
    bool inTestbed = false;
};

// Kept per device rather than per Node, so the request log and the driver bindings survive an
// unplug.
struct Record {
    std::vector<std::string> requests;
    std::map<int, std::string> drivers;  // bound on every enumeration
};

struct Change {
    std::shared_ptr<Node> node;
    bool arrived;
};

// Builds what a host reads as the `descriptors` attribute: the device descriptor, then the
// configuration with its interfaces and endpoints. Multi-byte fields go low byte first, so a
// vendor id of 0x1234 becomes 34 12.
Bytes descriptorsOf(const Device &model)
{
    const libusb_device_descriptor &d = model.descriptor();
    Bytes out{d.bLength, d.bDescriptorType, uint8_t(d.bcdUSB), uint8_t(d.bcdUSB >> 8), d.bDeviceClass,
              d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0, uint8_t(d.idVendor), uint8_t(d.idVendor >> 8),
              uint8_t(d.idProduct), uint8_t(d.idProduct >> 8), uint8_t(d.bcdDevice), uint8_t(d.bcdDevice >> 8),
              d.iManufacturer, d.iProduct, d.iSerialNumber, 1};
    // One configuration: every interface, the endpoint pair on its owner.
    Bytes body;
    for (int number : model.interfaces()) {
        const bool owner = number == model.endpointInterface();
        body.insert(body.end(), {9, LIBUSB_DT_INTERFACE, uint8_t(number), 0, uint8_t(owner ? 2 : 0), 0xFF, 0, 0, 0});
        if (owner) {
            body.insert(body.end(), {7, LIBUSB_DT_ENDPOINT, EndpointOut, LIBUSB_TRANSFER_TYPE_BULK, MaxPacket, 0, 0});
            body.insert(body.end(), {7, LIBUSB_DT_ENDPOINT, EndpointIn, LIBUSB_TRANSFER_TYPE_BULK, MaxPacket, 0, 0});
        }
    }
    // The length field covers the configuration header and everything after it, so the body has to
    // be built first. Two interfaces, one with the endpoint pair, give 9 + 9 + 9 + 7 + 7 = 41
    // bytes.
    const size_t total = 9 + body.size();
    // After the total length: number of interfaces, configuration value 1, no name string, bus
    // powered (0x80), and 50 units of 2 mA, which is 100 mA.
    out.insert(out.end(), {9, LIBUSB_DT_CONFIG, uint8_t(total), uint8_t(total >> 8),
                           uint8_t(model.interfaces().size()), 1, 0, 0x80, 50});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Two upper-case digits per byte without separators: 09 02 becomes "0902". The third byte of `buf`
// is for the terminator.
std::string hexString(const Bytes &bytes)
{
    std::string s;
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

void makeDirs(const std::string &path)
{
    g_mkdir_with_parents(path.c_str(), 0755);
}

// The host memory that `data` points to at `offset`, copied here; null
// when it cannot be read.
UMockdevIoctlData *resolved(UMockdevIoctlData *data, size_t offset, size_t len)
{
    // The reason is dropped because callers need just the null, which they turn into EFAULT. A
    // non-null result carries a reference that the caller has to give up.
    GError *error = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(data, offset, len, &error);
    g_clear_error(&error);
    return d;
}

// A copy of the struct an ioctl argument points to.
template <typename T>
bool readArg(UMockdevIoctlData *arg, T *out)
{
    UMockdevIoctlData *d = resolved(arg, 0, sizeof(T));
    if (!d)
        return false;
    std::memcpy(out, d->data, sizeof(T));
    g_object_unref(d);
    return true;
}

// What a run leaves in the temporary folder (the testbed, the tests' own
// folders) goes when the process ends, however it ends.  A normal exit
// removes it at once; for a crash, an abort or a kill a detached shell in
// a session of its own waits on a pipe that only this process writes and
// removes every path sent to it when the pipe closes.  Detached, it is no
// child that a test runner kills along with the test.
class Sweeper {
public:
    static Sweeper &instance()
    {
        static Sweeper *sweeper = new Sweeper;  // used by the exit handler
        return *sweeper;
    }

    void add(const std::string &path)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_paths.push_back(path);
        if (m_pipe >= 0) {
            const std::string line = path + "\n";
            if (write(m_pipe, line.data(), line.size()) != ssize_t(line.size()))
                std::fprintf(stderr, "kemu usbdevfs: cannot hand %s to the sweeper\n", path.c_str());
        }
    }

private:
    Sweeper()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("kemu usbdevfs: sweeper pipe");
            return;
        }
        // The paths arrive on descriptor 3; a background list's standard
        // input would be /dev/null.
        static const char script[] = "( trap '' HUP INT TERM QUIT; set --;"
                                     " while IFS= read -r p <&3; do set -- \"$@\" \"$p\"; done;"
                                     " [ $# -gt 0 ] && rm -rf -- \"$@\" ) &";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 3);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Nothing else: an inherited pipe would keep its reader waiting for
        // the end of this process's output.
        posix_spawn_file_actions_addclosefrom_np(&actions, 4);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        char *const args[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(script),
                              nullptr};
        char *const environment[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
        pid_t shell = -1;
        const int err = posix_spawn(&shell, "/bin/sh", &actions, &attributes, args, environment);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(fds[0]);
        if (err != 0) {
            std::fprintf(stderr, "kemu usbdevfs: cannot start the sweeper: %s\n", std::strerror(err));
            ::close(fds[1]);
            return;
        }
        // The shell ends once its background list runs.
        while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pipe = fds[1];
        std::atexit([] { instance().sweepNow(); });
    }

    void sweepNow()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const std::string &path : m_paths)
            nftw(path.c_str(), [](const char *file, const struct stat *, int, FTW *) { return remove(file); }, 16,
                 FTW_DEPTH | FTW_PHYS);
        m_paths.clear();
    }

    std::mutex m_mutex;
    std::vector<std::string> m_paths;
    int m_pipe = -1;
};

// Looks at the environment, not at the loaded libraries. A match anywhere in the list counts, so
// other preloads may stand beside it.
bool underPreload()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

}  // namespace

struct UsbdevfsBus::Impl {
    UMockdevTestbed *testbed = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    std::string root;
    std::map<std::string, std::shared_ptr<Node>> nodes;  // on the bus, by device node
    std::map<const Device *, std::shared_ptr<Node>> byDevice;
    std::map<std::string, Hub> hubs;  // by port path
    std::map<UMockdevIoctlClient *, std::unique_ptr<Client>> clients;
    std::map<std::weak_ptr<Device>, Record, std::owner_less<std::weak_ptr<Device>>> records;
    std::set<std::string> attached;
    std::deque<Change> changes;
    bool applying = false;
    bool closing = false;  // the process exits: the testbed stays as it is
    std::thread pump;

    Record &record(const std::shared_ptr<Device> &device) { return records[device]; }
    void note(Node &node, const std::string &text) { record(node.model).requests.push_back(text); }

    // ---------------------------------------------------------- readiness

    void fill(Node &node)
    {
        static const char zeros[4096] = {};
        // The descriptor is non-blocking, so the write that finds no room fails and ends the loop.
        // Nothing happens before apply() has opened the FIFO.
        while (node.fifoFd >= 0 && write(node.fifoFd, zeros, sizeof zeros) > 0) {
        }
    }

    void drain(Node &node)
    {
        char buf[4096];
        while (node.fifoFd >= 0 && read(node.fifoFd, buf, sizeof buf) > 0) {
        }
    }

    void updateSignal(Node &node)
    {
        bool ready = false;
        // The FIFO is shared by all open files of the node, so it is ready when any of them has
        // something to learn: a finished URB, or an unplug it has not been told of. A file without
        // news may thus wake up too; its non-blocking reap gets EAGAIN.
        for (Client *c : node.clients)
            ready = ready || !c->done.empty() || (node.gone && !c->sawGone);
        if (ready == node.signalled)
            return;
        node.signalled = ready;
        if (ready)
            drain(node);
        else
            fill(node);
    }

    // ---------------------------------------------------------- URBs

    void deliverReap(Client &c, Urb urb)
    {
        // The reap argument points to a pointer in the host. It receives the host's own address of
        // the URB, by which the host recognises what it submitted.
        UMockdevIoctlData *slot = resolved(umockdev_ioctl_client_get_arg(c.ioctl), 0, sizeof(void *));
        if (!slot) {
            umockdev_ioctl_client_complete(c.ioctl, -1, EFAULT);
        } else {
            umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
            umockdev_ioctl_client_complete(c.ioctl, 0, 0);
            g_object_unref(slot);
        }
        urb.release();
    }

    void finish(Client &c, Urb urb, int status)
    {
        // Takes over the URB's references: a blocked reap gets it at once, otherwise it joins
        // `done`. `status` follows the kernel's convention of 0 or a negative errno.
        urb.fields()->status = status;
        if (c.reapWaiting) {
            c.reapWaiting = false;
            deliverReap(c, urb);
        } else {
            c.done.push_back(urb);
        }
        // Comes after the hand-over or the push, since readiness is worked out from the contents
        // of `done`.
        if (c.node)
            updateSignal(*c.node);
    }

    void serve(Node &node)
    {
        // One time for the whole loop, so a run of URBs is judged against the same moment.
        const int64_t t = now();
        while (!node.gone && !node.pendingIn.empty() && node.model->hasInAt(t)) {
            // Copies the entry before the pop destroys it; the references pass to finish().
            auto [client, urb] = node.pendingIn.front();
            node.pendingIn.pop_front();
            usbdevfs_urb *f = urb.fields();
            const Bytes data = node.model->takeIn(size_t(f->buffer_length));
            // A zero-length URB has no buffer, so without data the buffer must not be touched.
            if (!data.empty())
                std::memcpy(urb.buffer->data, data.data(), data.size());
            f->actual_length = int(data.size());
            finish(*client, urb, 0);
        }
    }

    void failPending(Node &node, int status)
    {
        while (!node.pendingIn.empty()) {
            auto [client, urb] = node.pendingIn.front();
            node.pendingIn.pop_front();
            urb.fields()->actual_length = 0;
            finish(*client, urb, status);
        }
    }

    // ---------------------------------------------------------- the bus

    std::string devnodeOf(unsigned bus, unsigned address) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "/dev/bus/usb/%03u/%03u", bus, address);
        return name;
    }

    bool addressUsed(unsigned bus, unsigned address) const
    {
        if (nodes.count(devnodeOf(bus, address)))
            return true;
        for (const auto &hub : hubs)
            if (hub.second.bus == bus && hub.second.address == address)
                return true;
        return false;
    }

    // The first address from `from` down (1 wraps to 127) that no device
    // and no hub on `bus` has.
    unsigned freeAddress(unsigned bus, unsigned from) const
    {
        unsigned address = from;
        for (int tries = 0; tries < 127 && addressUsed(bus, address); tries++)
            address = address <= 1 ? 127 : address - 1;
        return address;
    }

    void arrived(const BusChange &change)
    {
        auto node = std::make_shared<Node>();
        node->model = change.device;
        // Named by its port as the kernel does ("1-4.2"), so that libusb
        // reads the bus and the port numbers from the testbed.
        const std::string port = change.device->port();
        const unsigned bus = unsigned(std::atoi(port.c_str()));
        node->bus = bus;
        // Every hub on the way: "1-6" and "1-6.1" for "1-6.1.3".
        for (size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
            const std::string hubPort = port.substr(0, dot);
            auto hub = hubs.find(hubPort);
            if (hub == hubs.end()) {
                Hub h;
                h.bus = bus;
                h.address = freeAddress(bus, 127);
                h.syspath = "/sys/devices/kemu/usb" + std::to_string(bus) + "/" + hubPort;
                hub = hubs.emplace(hubPort, h).first;
            }
            hub->second.users++;
            node->hubs.push_back(hubPort);
        }
        // The emulator's address, unless a hub has it on this bus.
        node->address = uint8_t(addressUsed(bus, change.address) ? freeAddress(bus, change.address) : change.address);
        node->devnode = devnodeOf(bus, node->address);
        node->port = port;
        node->syspath = "/sys/devices/kemu/usb" + std::to_string(bus) + "/" + port;
        node->fifo = root + node->devnode;
        node->drivers = record(change.device).drivers;
        nodes[node->devnode] = node;
        byDevice[change.device.get()] = node;
        changes.push_back({node, true});
    }

    void left(const BusChange &change)
    {
        auto it = byDevice.find(change.device.get());
        if (it == byDevice.end())
            return;
        std::shared_ptr<Node> node = it->second;
        byDevice.erase(it);
        if (nodes[node->devnode] == node)
            nodes.erase(node->devnode);
        for (const std::string &hub : node->hubs)
            hubs[hub].users--;
        // As the kernel does: pending URBs end with -ESHUTDOWN, later
        // requests get ENODEV, then the remove uevent goes out.
        node->gone = true;
        failPending(*node, -ESHUTDOWN);
        for (Client *c : node->clients) {
            if (c->reapWaiting && c->done.empty()) {
                c->reapWaiting = false;
                c->sawGone = true;
                umockdev_ioctl_client_complete(c->ioctl, -1, ENODEV);
            }
        }
        updateSignal(*node);
        changes.push_back({node, false});
    }

    // Testbed changes run on the pump thread without the emulator's lock:
    // umockdev's own thread may be waiting for it in the handler.
    void apply(const Change &change, UsbLock &lock)
    {
        Node &node = *change.node;
        if (change.arrived) {
            if (node.gone)
                return;
            const std::string devnode = node.devnode, fifo = node.fifo, syspath = node.syspath;
            const bool attach = attached.insert(devnode).second;
            lock.unlock();
            GError *error = nullptr;
            bool attachFailed = false;
            if (attach) {
                Attaching during;
                attachFailed = !umockdev_testbed_attach_ioctl(testbed, devnode.c_str(), handler, &error);
            }
            if (attachFailed) {
                std::fprintf(stderr, "kemu usbdevfs: cannot attach %s: %s\n", devnode.c_str(), error->message);
                g_clear_error(&error);
            }
            makeDirs(fifo.substr(0, fifo.rfind('/')));
            unlink(fifo.c_str());
            if (mkfifo(fifo.c_str(), 0666) != 0)
                std::perror("kemu usbdevfs: mkfifo");
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            lock.lock();
            node.fifoFd = fd;
            fill(node);
            if (node.gone)
                return;  // left again meanwhile; its leave change follows
            addHubs(node, lock);
            const std::string entry = deviceEntry(node);
            lock.unlock();
            addToTestbed(entry, syspath);
            lock.lock();
            node.inTestbed = true;
        } else {
            if (node.inTestbed) {
                node.inTestbed = false;
                const std::string syspath = node.syspath, fifo = node.fifo;
                lock.unlock();
                removeFromTestbed(syspath);
                unlink(fifo.c_str());
                lock.lock();
                closeFifoIfUnused(node);
            }
            dropUnusedHubs(lock);
        }
    }

    // The sysfs attributes, the uevent properties and the descriptors of a
    // device for the testbed.
    static std::string entryText(const std::string &syspath, const std::string &port, const std::string &devnode,
                                 unsigned bus, unsigned address, unsigned speed, const libusb_device_descriptor &desc,
                                 unsigned interfaces, const Bytes &descriptors)
    {
        char text[1024];
        std::snprintf(text, sizeof text,
                      "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=%s\nE: BUSNUM=%03u\n"
                      "E: DEVNUM=%03u\nE: PRODUCT=%x/%x/%x\nA: busnum=%u\nA: devnum=%u\nA: devpath=%s\n"
                      "A: speed=%u\nA: bConfigurationValue=1\nA: bNumConfigurations=1\nA: bNumInterfaces=%u\n"
                      "A: idVendor=%04x\nA: idProduct=%04x\nA: bcdDevice=%04x\nA: bDeviceClass=%02x\n"
                      "H: descriptors=",
                      syspath.substr(4).c_str(), devnode.c_str(), bus, address, desc.idVendor, desc.idProduct,
                      desc.bcdDevice, bus, address, port.substr(port.find('-') + 1).c_str(), speed, interfaces,
                      desc.idVendor, desc.idProduct, desc.bcdDevice, desc.bDeviceClass);
        return text + hexString(descriptors) + "\n";
    }

    static std::string deviceEntry(const Node &node)
    {
        return entryText(node.syspath, node.port, node.devnode, node.bus, node.address, 12, node.model->descriptor(),
                         unsigned(node.model->interfaces().size()), descriptorsOf(*node.model));
    }

    // A high-speed hub of four ports: one interface, its status endpoint.
    std::string hubEntry(const std::string &port, const Hub &hub) const
    {
        libusb_device_descriptor desc{};
        desc.idVendor = 0x05e3;
        desc.idProduct = 0x0608;
        desc.bcdDevice = 0x6090;
        desc.bDeviceClass = LIBUSB_CLASS_HUB;
        const Bytes descriptors{18, LIBUSB_DT_DEVICE, 0x00, 0x02, LIBUSB_CLASS_HUB, 0, 1, 64, 0xe3, 0x05, 0x08, 0x06,
                                0x90, 0x60, 0, 0, 0, 1,
                                9, LIBUSB_DT_CONFIG, 25, 0, 1, 1, 0, 0xE0, 50,
                                9, LIBUSB_DT_INTERFACE, 0, 0, 1, LIBUSB_CLASS_HUB, 0, 0, 0,
                                7, LIBUSB_DT_ENDPOINT, 0x81, LIBUSB_TRANSFER_TYPE_INTERRUPT, 1, 0, 12};
        return entryText(hub.syspath, port, devnodeOf(hub.bus, hub.address), hub.bus, hub.address, 480, desc, 1,
                         descriptors);
    }

    void addToTestbed(const std::string &entry, const std::string &syspath)
    {
        GError *error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed, entry.c_str(), &error)) {
            std::fprintf(stderr, "kemu usbdevfs: cannot add %s: %s\n", syspath.c_str(), error->message);
            g_clear_error(&error);
        }
    }

    void removeFromTestbed(const std::string &syspath)
    {
        umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, syspath.c_str());
    }

    // The hubs `node` is behind, into the testbed before it.
    void addHubs(const Node &node, UsbLock &lock)
    {
        for (const std::string &port : node.hubs) {
            Hub &hub = hubs[port];
            if (hub.inTestbed)
                continue;
            hub.inTestbed = true;
            const std::string entry = hubEntry(port, hub), syspath = hub.syspath;
            lock.unlock();
            addToTestbed(entry, syspath);
            lock.lock();
        }
    }

    // Hubs with no device behind them any more leave, inner ones first.  A
    // device that arrives behind one meanwhile keeps it (its own arrival
    // adds it again).
    void dropUnusedHubs(UsbLock &lock)
    {
        std::vector<std::string> unused;
        for (const auto &hub : hubs)
            if (hub.second.users == 0)
                unused.push_back(hub.first);
        std::sort(unused.begin(), unused.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        for (const std::string &port : unused) {
            Hub &hub = hubs[port];
            if (hub.inTestbed) {
                hub.inTestbed = false;
                const std::string syspath = hub.syspath;
                lock.unlock();
                removeFromTestbed(syspath);
                lock.lock();
            }
            auto it = hubs.find(port);
            if (it != hubs.end() && it->second.users == 0)
                hubs.erase(it);
        }
    }

    void closeFifoIfUnused(Node &node)
    {
        // Called from both places that can be last, the end of a removal and the closing of a
        // file. Until then the descriptor stays open, because a host that still polls the FIFO has
        // yet to learn of the unplug.
        if (node.gone && !node.inTestbed && node.clients.empty() && node.fifoFd >= 0) {
            ::close(node.fifoFd);
            node.fifoFd = -1;
        }
    }

    // Runs the timeline on the real clock: events that fall due, IN data
    // that becomes ready, and the testbed changes.
    void run()
    {
        State &s = state();
        UsbLock lock(s.mutex);
        for (;;) {
            runDue();
            while (!closing && !changes.empty()) {
                Change change = changes.front();
                changes.pop_front();
                applying = true;
                apply(change, lock);
                applying = false;
                runDue();
                if (changes.empty() || closing)
                    notify();  // settle() and stopApplying() may wait for this
            }
            int64_t next = nextEventTime();
            for (auto &entry : byDevice) {
                Node &node = *entry.second;
                serve(node);
                if (!node.pendingIn.empty())
                    next = std::min(next, node.model->nextInTime());
            }
            if (!changes.empty() && !closing)
                continue;
            prune();
            if (!clients.empty())
                next = std::min(next, now() + 50);  // to see closed files
            if (next == INT64_MAX) {
                s.changed.wait(lock);
            } else {
                const int64_t t = now();
                if (next > t)
                    s.changed.wait_for(lock, std::chrono::milliseconds(next - t));
            }
        }
    }

    // At exit, before the testbed is removed: no testbed change may be
    // under way while its files go.
    void stopApplying()
    {
        State &s = state();
        UsbLock lock(s.mutex);
        closing = true;
        s.changed.wait_for(lock, std::chrono::seconds(3), [this] { return !applying; });
    }

    // ---------------------------------------------------------- requests

    Client &client(UMockdevIoctlClient *ioctl)
    {
        // Finds the state of an open file, or makes it on first sight and logs "open". Later calls
        // find it again, so the open is logged once.
        auto it = clients.find(ioctl);
        if (it != clients.end())
            return *it->second;
        auto c = std::make_unique<Client>();
        c->ioctl = ioctl;
        // Keeps the pointer valid as a map key until vanished() drops the reference; otherwise a
        // new client could turn up at the same address.
        g_object_ref(ioctl);
        auto node = nodes.find(umockdev_ioctl_client_get_devnode(ioctl));
        if (node != nodes.end()) {
            c->node = node->second;
            c->node->clients.insert(c.get());
            note(*c->node, "open");
        }
        // Refers to the heap object, which stays put when the unique_ptr moves into the map.
        Client &ref = *c;
        clients[ioctl] = std::move(c);
        return ref;
    }

    // umockdev marks a client whose file was closed as no longer connected
    // but tells no one; look before every request and every answer.
    void prune()
    {
        // Collected first, because vanished() erases from the map being walked.
        std::vector<UMockdevIoctlClient *> closed;
        for (auto &c : clients)
            if (!umockdev_ioctl_client_get_connected(c.first))
                closed.push_back(c.first);
        for (UMockdevIoctlClient *ioctl : closed)
            vanished(ioctl);
    }

    void vanished(UMockdevIoctlClient *ioctl)
    {
        auto it = clients.find(ioctl);
        if (it == clients.end())
            return;
        Client &c = *it->second;
        if (c.node) {
            Node &node = *c.node;
            // Closing the node kills its URBs and gives up its claims.
            for (auto p = node.pendingIn.begin(); p != node.pendingIn.end();) {
                if (p->first == &c) {
                    // Released without finish(): the file that could reap it is closed.
                    p->second.release();
                    p = node.pendingIn.erase(p);
                } else {
                    ++p;
                }
            }
            note(node, "close");
            node.clients.erase(&c);
            // Needs the client out of node.clients first, so its unreaped URBs no longer keep the
            // node writable.
            updateSignal(node);
            closeFifoIfUnused(node);
        }
        for (Urb &u : c.done)
            u.release();
        g_object_unref(c.ioctl);
        // Last, as it destroys `c`, and with it perhaps the last reference to the node.
        clients.erase(it);
    }

    bool claimedByOther(const Node &node, const Client &c, int number) const
    {
        for (const Client *other : node.clients)
            if (other != &c && other->claimed.count(number))
                return true;
        return false;
    }

    // 0 or an errno, as the kernel's claim answers.
    int claim(Client &c, int number, const char *what)
    {
        Node &node = *c.node;
        // The order of the checks decides the answer: an unknown interface is ENOENT, a claim the
        // file already holds succeeds again even while the model refuses new ones, and then come
        // the two kinds of EBUSY, which only the log tells apart.
        if (!node.model->hasInterface(number)) {
            note(node, std::string(what) + " " + std::to_string(number) + ": no such interface");
            return ENOENT;
        }
        if (c.claimed.count(number))
            return 0;
        if (claimedByOther(node, c, number) || node.model->claimsRefused()) {
            note(node, std::string(what) + " " + std::to_string(number) + ": busy");
            return EBUSY;
        }
        if (node.drivers.count(number)) {
            note(node, std::string(what) + " " + std::to_string(number) + ": kernel driver");
            return EBUSY;
        }
        c.claimed.insert(number);
        return 0;
    }

    int submit(Client &c, UMockdevIoctlData *arg)
    {
        UMockdevIoctlData *u = resolved(arg, 0, sizeof(usbdevfs_urb));
        if (!u)
            return EFAULT;
        Urb urb;
        urb.urb = u;
        usbdevfs_urb *f = urb.fields();
        Node &node = *c.node;
        // From here `urb` owns the reference to the struct and, later, to the buffer; every
        // refusal has to go through this to give them up.
        auto refuse = [&urb](int err) {
            urb.release();
            return err;
        };
        if (node.gone)
            return refuse(ENODEV);
        if (f->type != USBDEVFS_URB_TYPE_BULK) {
            note(node, "submit type " + std::to_string(f->type) + ": not served");
            return refuse(EINVAL);
        }
        if (f->endpoint != EndpointOut && f->endpoint != EndpointIn) {
            misuse("usbdevfs: transfer on unknown endpoint " + hex2(f->endpoint));
            return refuse(ENOENT);
        }
        if (f->buffer_length < 0)
            return refuse(EINVAL);
        const int owner = node.model->endpointInterface();
        // The implicit claim passes the same checks as an explicit one, so another file's claim or
        // a kernel driver refuses the transfer. Misuse is reported only when the claim succeeded.
        if (!c.claimed.count(owner)) {
            // The kernel claims it on the host's behalf, and complains.
            if (int err = claim(c, owner, "implicit claim"))
                return refuse(err);
            misuse("usbdevfs: transfer on endpoint " + hex2(f->endpoint) + " of interface " + std::to_string(owner) +
                   " that was not claimed");
        }
        if (f->buffer_length > 0) {
            // Follows the `buffer` pointer inside the host's struct. A zero-length URB skips this
            // and keeps a null buffer.
            urb.buffer = resolved(u, offsetof(usbdevfs_urb, buffer), size_t(f->buffer_length));
            if (!urb.buffer)
                return refuse(EFAULT);
        }
        if (f->endpoint == EndpointIn) {
            f->actual_length = 0;
            // The queue takes over the references. serve() below finishes the URB at once if data
            // is ready and it is its turn; otherwise the pump does so later.
            node.pendingIn.emplace_back(&c, urb);
            umockdev_ioctl_client_complete(c.ioctl, 0, 0);
            serve(node);
            return -1;
        }
        // The data and the zero-packet decision are taken before finish(), which may hand the URB
        // to a waiting reap and release its memory.
        const Bytes data = urb.buffer ? Bytes(urb.buffer->data, urb.buffer->data + f->buffer_length) : Bytes();
        // With the flag set, 128 bytes fill two packets exactly and need an empty one to end the
        // transfer; 100 bytes end with a short packet and do not.
        const bool zeroPacket = (f->flags & USBDEVFS_URB_ZERO_PACKET) && !data.empty() && data.size() % MaxPacket == 0;
        f->actual_length = f->buffer_length;
        std::shared_ptr<Device> model = node.model;  // an unplug may drop the node's reference
        finish(c, urb, 0);
        umockdev_ioctl_client_complete(c.ioctl, 0, 0);
        BusAccess::recordOut(*model, data);
        model->onOut(data);
        // The model may have been unplugged by its own reaction to the data; the empty packet then
        // has no one to go to.
        if (zeroPacket && !node.gone) {
            BusAccess::recordOut(*model, {});
            model->onOut({});
        }
        // The model may have answered with IN data for a URB that is already waiting.
        serve(node);
        return -1;
    }

    int reap(Client &c, bool wait)
    {
        // Finished URBs go first even after an unplug, so a host collects its -ESHUTDOWN URBs
        // before it is told ENODEV.
        if (!c.done.empty()) {
            Urb urb = c.done.front();
            c.done.pop_front();
            deliverReap(c, urb);
            if (c.node)
                updateSignal(*c.node);
            return -1;
        }
        if (!c.node || c.node->gone) {
            // Marks this file as told, so it no longer keeps the node writable.
            c.sawGone = true;
            if (c.node)
                updateSignal(*c.node);
            return ENODEV;
        }
        if (!wait)
            return EAGAIN;
        // Here -1 leaves the request unanswered: finish() completes it with the next URB, or
        // left() with ENODEV.
        c.reapWaiting = true;
        return -1;
    }

    int discard(Client &c, UMockdevIoctlData *arg)
    {
        unsigned long address = 0;
        // The argument is the URB's address itself, not a pointer to it, so its bytes are read
        // directly and compared with the address each pending URB came from.
        std::memcpy(&address, arg->data, std::min<size_t>(sizeof address, size_t(arg->data_len)));
        Node &node = *c.node;
        note(node, "discard");
        // Only IN URBs can be found, since submit() finishes OUT URBs on the spot. A discarded URB
        // is not dropped: it ends with -ENOENT and the host still has to reap it.
        for (auto p = node.pendingIn.begin(); p != node.pendingIn.end(); ++p) {
            if (p->first == &c && p->second.urb->client_addr == address) {
                Urb urb = p->second;
                node.pendingIn.erase(p);
                urb.fields()->actual_length = 0;
                finish(c, urb, -ENOENT);
                return 0;
            }
        }
        return EINVAL;  // already completed
    }

    // Returns an errno, 0 for success, or -1 when the request was completed.
    int request(Client &c, unsigned long code, UMockdevIoctlData *arg)
    {
        // Before the checks for a missing or unplugged device, because a reap must still hand over
        // what is finished.
        if (code == USBDEVFS_REAPURB || code == USBDEVFS_REAPURBNDELAY)
            return reap(c, code == USBDEVFS_REAPURB);
        if (!c.node)
            return ENODEV;
        Node &node = *c.node;
        // Answered after an unplug too, since it stands before the check for `gone`.
        if (code == USBDEVFS_GET_CAPABILITIES) {
            UMockdevIoctlData *d = resolved(arg, 0, sizeof(uint32_t));
            if (!d)
                return EFAULT;
            // These are promises kept elsewhere: submit() adds the zero packet, and reap() works
            // after the disconnect.
            const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                  USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            std::memcpy(d->data, &caps, sizeof caps);
            umockdev_ioctl_client_complete(c.ioctl, 0, 0);
            g_object_unref(d);
            return -1;
        }
        if (node.gone)
            return ENODEV;
        unsigned number = 0;
        switch (code) {
        case USBDEVFS_SUBMITURB:
            return submit(c, arg);
        case USBDEVFS_DISCARDURB:
            return discard(c, arg);
        case USBDEVFS_CLAIMINTERFACE:
            if (!readArg(arg, &number))
                return EFAULT;
            // Logged before the outcome, so a refused claim leaves two entries, such as "claim 3"
            // and "claim 3: busy".
            note(node, "claim " + std::to_string(number));
            return claim(c, int(number), "claim");
        case USBDEVFS_RELEASEINTERFACE:
            if (!readArg(arg, &number))
                return EFAULT;
            note(node, "release " + std::to_string(number));
            if (!c.claimed.erase(int(number))) {
                misuse("usbdevfs: release of interface " + std::to_string(number) + " that was not claimed");
                return EINVAL;
            }
            return 0;
        case USBDEVFS_RESET:
            note(node, "reset");
            // Before onReset(), so that what the model queues in answer to the reset is not
            // dropped with the old data.
            node.model->dropIn();
            node.model->onReset();
            return 0;
        case USBDEVFS_GETDRIVER: {
            UMockdevIoctlData *d = resolved(arg, 0, sizeof(usbdevfs_getdriver));
            if (!d)
                return EFAULT;
            auto *g = reinterpret_cast<usbdevfs_getdriver *>(d->data);
            const int ifno = int(g->interface);
            note(node, "driver? " + std::to_string(ifno));
            std::string driver;
            if (node.drivers.count(ifno))
                driver = node.drivers[ifno];
            // A claim by any open file, the asking one included, shows as "usbfs" and takes
            // precedence over a bound kernel driver.
            for (const Client *other : node.clients)
                if (other->claimed.count(ifno))
                    driver = "usbfs";
            int err = ENODATA;
            if (!driver.empty()) {
                std::snprintf(g->driver, sizeof g->driver, "%s", driver.c_str());
                err = 0;
            }
            // Completed here rather than by the caller, because `d` has to be held until the
            // answer is out.
            umockdev_ioctl_client_complete(c.ioctl, err ? -1 : 0, err);
            g_object_unref(d);
            return -1;
        }
        case USBDEVFS_IOCTL: {
            usbdevfs_ioctl io;
            if (!readArg(arg, &io))
                return EFAULT;
            if (io.ioctl_code == int(USBDEVFS_DISCONNECT)) {
                note(node, "detach " + std::to_string(io.ifno));
                // erase() returns the number removed, so a detach without a bound driver answers
                // ENODATA.
                return node.drivers.erase(io.ifno) ? 0 : ENODATA;
            }
            if (io.ioctl_code == int(USBDEVFS_CONNECT)) {
                note(node, "attach " + std::to_string(io.ifno));
                return 0;
            }
            return ENOTTY;
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            usbdevfs_disconnect_claim dc;
            if (!readArg(arg, &dc))
                return EFAULT;
            note(node, "detach and claim " + std::to_string(dc.interface));
            // Has to come before claim(), which would answer EBUSY for a bound driver.
            node.drivers.erase(int(dc.interface));
            return claim(c, int(dc.interface), "claim");
        }
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            return 0;
        default:
            std::fprintf(stderr, "kemu usbdevfs: request 0x%lx (number %lu) is not served\n", code, _IOC_NR(code));
            return ENOTTY;
        }
    }

    // ---------------------------------------------------------- umockdev

    static gboolean onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *ioctl, gpointer self)
    {
        Impl &impl = *static_cast<Impl *>(self);
        UsbLock lock(state().mutex);
        // A file closed a moment ago may still hold a claim; without this, the request could be
        // refused as busy.
        impl.prune();
        Client &c = impl.client(ioctl);
        const int result = impl.request(c, umockdev_ioctl_client_get_request(ioctl),
                                        umockdev_ioctl_client_get_arg(ioctl));
        // An errno becomes -1 with that errno, so 16 is answered as (-1, 16), and 0 as (0, 0). For
        // -1 the request was completed, or is left open by a blocking reap.
        if (result >= 0)
            umockdev_ioctl_client_complete(ioctl, result ? -1 : 0, result);
        return TRUE;
    }

    static void onConnected(UMockdevIoctlBase *, UMockdevIoctlClient *ioctl, gpointer self)
    {
        UsbLock lock(state().mutex);
        Impl &impl = *static_cast<Impl *>(self);
        impl.prune();
        // Called for its effect: the open is logged when it happens, not at the first request.
        impl.client(ioctl);
    }
};

// ------------------------------------------------------------ the interface

void UsbdevfsBus::preloadSelf(char **argv, const char *preloadLibrary)
{
    if (underPreload() || std::getenv("KEMU_USBDEVFS_PRELOADED") || !preloadLibrary || access(preloadLibrary, R_OK))
        return;
    // A sanitizer runtime must stay first in the list.
    std::string list;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *out) {
            const char *name = info->dlpi_name;
            if (name && (std::strstr(name, "/libasan.so") || std::strstr(name, "/libtsan.so")))
                *static_cast<std::string *>(out) = name;
            return 0;
        },
        &list);
    if (!list.empty())
        list += ':';
    if (access(KEMU_UEVENT_NAMES, R_OK) == 0)
        list += std::string(KEMU_UEVENT_NAMES) + ":";
    list += preloadLibrary;
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        list += std::string(":") + old;
    setenv("LD_PRELOAD", list.c_str(), 1);
    setenv("KEMU_USBDEVFS_PRELOADED", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror("kemu usbdevfs: cannot run again under umockdev");
}

UsbdevfsBus::UsbdevfsBus() : d(new Impl) {}

UsbdevfsBus *UsbdevfsBus::open(std::string *why)
{
    static std::mutex mutex;
    static UsbdevfsBus *bus = nullptr;
    static std::string reason;
    std::lock_guard<std::mutex> guard(mutex);
    if (bus || !reason.empty()) {
        if (why)
            *why = reason;
        return bus;
    }
    if (!underPreload()) {
        reason = "this process does not run under umockdev's preload (LD_PRELOAD=libumockdev-preload.so.0)";
        if (why)
            *why = reason;
        return nullptr;
    }
    auto *b = new UsbdevfsBus;
    Impl &impl = *b->d;
    Sweeper &sweeper = Sweeper::instance();
    // The testbed holds a unix socket per device node, and socket paths
    // are limited to 108 bytes: a deep temporary folder gives way to /tmp.
    const char *tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    const bool tooDeep = tmp && (tmp[0] != '/' || std::strlen(tmp) + std::strlen(LongestSocket) >= 100);
    if (tooDeep)
        setenv("TMPDIR", "/tmp", 1);
    {
        // The new testbed hands its first work to its worker thread too.
        Attaching during;
        impl.testbed = umockdev_testbed_new();
    }
    if (tooDeep)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    gchar *root = umockdev_testbed_get_root_dir(impl.testbed);
    impl.root = root;
    g_free(root);
    sweeper.add(impl.root);
    // libusb looks for sysfs before any device exists.
    makeDirs(impl.root + "/sys/bus/usb/devices");
    makeDirs(impl.root + "/dev/bus/usb/001");
    impl.handler = umockdev_ioctl_base_new();
    g_signal_connect(impl.handler, "handle-ioctl", G_CALLBACK(Impl::onIoctl), &impl);
    g_signal_connect(impl.handler, "client-connected", G_CALLBACK(Impl::onConnected), &impl);
    {
        UsbLock lock(state().mutex);
        setVirtualTime(false);
        watchBus([&impl](const BusChange &change) {
            if (change.arrived)
                impl.arrived(change);
            else
                impl.left(change);
        });
    }
    impl.pump = std::thread([&impl] { impl.run(); });
    impl.pump.detach();  // lives as long as the process
    // Runs before the sweeper's exit handler, registered earlier.
    static Impl *exiting = &impl;
    std::atexit([] { exiting->stopApplying(); });
    bus = b;
    if (why)
        why->clear();
    return bus;
}

void UsbdevfsBus::removeAtExit(const std::string &path)
{
    Sweeper::instance().add(path);
}

void UsbdevfsBus::reset()
{
    UsbLock lock(state().mutex);
    // The qualifier matters: a plain reset() would call this method again. The records go
    // afterwards, so entries logged during the reset vanish with them.
    kemu::reset();
    setVirtualTime(false);
    d->records.clear();
}

bool UsbdevfsBus::settle(int timeoutMs)
{
    State &s = state();
    UsbLock lock(s.mutex);
    // Returns at once if nothing is outstanding, and false if the time runs out first. The pump
    // notifies after the last change.
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return d->changes.empty() && !d->applying; });
}

std::vector<std::string> UsbdevfsBus::requests(const std::shared_ptr<Device> &device) const
{
    UsbLock lock(state().mutex);
    // Logs "close" for files closed since the last look, so the result includes them.
    d->prune();
    auto it = d->records.find(device);
    return it == d->records.end() ? std::vector<std::string>{} : it->second.requests;
}

void UsbdevfsBus::clearRequests(const std::shared_ptr<Device> &device)
{
    UsbLock lock(state().mutex);
    d->record(device).requests.clear();
}

int UsbdevfsBus::pendingIn(const std::shared_ptr<Device> &device) const
{
    UsbLock lock(state().mutex);
    d->prune();
    auto it = d->byDevice.find(device.get());
    return it == d->byDevice.end() ? 0 : int(it->second->pendingIn.size());
}

int UsbdevfsBus::openFiles(const std::shared_ptr<Device> &device) const
{
    UsbLock lock(state().mutex);
    d->prune();
    int n = 0;
    // Counts files, not nodes, and includes those still open from before an unplug.
    for (const auto &c : d->clients)
        if (c.second->node && c.second->node->model == device)
            n++;
    return n;
}

std::vector<int> UsbdevfsBus::claimed(const std::shared_ptr<Device> &device) const
{
    UsbLock lock(state().mutex);
    d->prune();
    // A set, so the numbers come out sorted and without repeats. Files left over from an earlier
    // stay do not count.
    std::set<int> numbers;
    for (const auto &c : d->clients)
        if (c.second->node && c.second->node->model == device && !c.second->node->gone)
            numbers.insert(c.second->claimed.begin(), c.second->claimed.end());
    return std::vector<int>(numbers.begin(), numbers.end());
}

void UsbdevfsBus::bindKernelDriver(const std::shared_ptr<Device> &device, int interface, const std::string &driver)
{
    UsbLock lock(state().mutex);
    // The record serves later enumerations; a device on the bus now also needs its Node changed,
    // since that holds its own copy.
    d->record(device).drivers[interface] = driver;
    auto it = d->byDevice.find(device.get());
    if (it != d->byDevice.end())
        it->second->drivers[interface] = driver;
}

std::string UsbdevfsBus::nodePath(const std::shared_ptr<Device> &device) const
{
    // The path as the host sees it, without the testbed root. It is known as soon as the device
    // arrives, perhaps before the pump has created the node; settle() waits for that.
    UsbLock lock(state().mutex);
    auto it = d->byDevice.find(device.get());
    return it == d->byDevice.end() ? std::string() : it->second->devnode;
}

}  // namespace kemu
