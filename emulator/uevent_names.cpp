// Preloaded ahead of umockdev's preload into every program on the testbed
// (UsbdevfsBus::preloadSelf).  umockdev puts a program's uevent socket at
// $UMOCKDEV_DIR/eventN, N its descriptor number, and takes the name over
// from whoever had it: two copies of one program would get the same name,
// and the older one would hear of no plug or unplug again.  As each has a
// netlink socket of its own under the kernel, each socket here moves to a
// name of its own, eventN-PID, which umockdev's sender still finds (it
// sends to every event[0-9]*).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int bind(int fd, const struct sockaddr *address, socklen_t length)
{
    using Bind = int (*)(int, const struct sockaddr *, socklen_t);
    static const Bind next = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    const char *dir = std::getenv("UMOCKDEV_DIR");
    if (!address || address->sa_family != AF_NETLINK || !dir)
        return next(fd, address, length);
    // Named and renamed under one lock: no other copy takes the name between.
    char lockPath[PATH_MAX];
    std::snprintf(lockPath, sizeof lockPath, "%s/.uevent-names.lock", dir);
    const int lock = open(lockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    const int result = next(fd, address, length);
    const int saved = errno;
    sockaddr_un bound{};
    socklen_t boundLength = sizeof bound;
    if (result == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) == 0
        && bound.sun_family == AF_UNIX) {
        const char *base = std::strrchr(bound.sun_path, '/');
        if (base && std::strncmp(base + 1, "event", 5) == 0) {
            char own[sizeof bound.sun_path + 16];
            std::snprintf(own, sizeof own, "%s-%d", bound.sun_path, int(getpid()));
            if (std::rename(bound.sun_path, own) != 0)
                std::fprintf(stderr, "kemu usbdevfs: cannot rename %s: %s\n", bound.sun_path, std::strerror(errno));
        }
    }
    if (lock >= 0)
        close(lock);
    errno = saved;
    return result;
}
