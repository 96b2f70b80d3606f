#include "unitclaim.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace {

// A key as a file name: letters, digits, '-' and '.' kept, the rest '_'.
std::string fileFor(const std::string &key)
{
    std::string name = "kitemanager-unit-";
    for (char c : key)
        name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
    return UnitClaims::directory() + "/" + name + ".lock";
}

// What the holder wrote; read through the name (the lock is on the
// holder's descriptor, the text is the file's).
std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::string text, line;
    while (text.size() < 4096 && std::getline(in, line))
        text += line + "\n";
    return text;
}

}  // namespace

UnitClaims::~UnitClaims()
{
    releaseAll();
}

std::string UnitClaims::directory()
{
    for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char *dir = std::getenv(name);
        struct stat st;
        if (dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK) == 0)
            return dir;
    }
    return "/tmp";
}

bool UnitClaims::take(const std::string &key, const std::string &port, const std::string &serial, Holder *holder)
{
    if (holds(key))
        return true;
    const std::string path = fileFor(key);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A folder where no lock can be made claims nothing, and refuses nothing.
    if (fd < 0)
        return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (holder) {
            // "pid\nport\nserial\n"
            const std::string text = readAll(path);
            std::vector<std::string> lines(3);
            size_t line = 0;
            for (char c : text) {
                if (c == '\n') {
                    if (++line >= lines.size())
                        break;
                } else {
                    lines[line] += c;
                }
            }
            holder->pid = std::strtol(lines[0].c_str(), nullptr, 10);
            holder->port = lines[1];
            holder->serial = lines[2];
        }
        close(fd);
        return false;
    }
    const std::string text = std::to_string(long(getpid())) + "\n" + port + "\n" + serial + "\n";
    if (ftruncate(fd, 0) == 0) {
        ssize_t written = pwrite(fd, text.data(), text.size(), 0);
        (void)written;
    }
    m_fds[key] = fd;
    return true;
}

void UnitClaims::release(const std::string &key)
{
    auto it = m_fds.find(key);
    if (it == m_fds.end())
        return;
    // The file stays: removing it could let two processes lock two files
    // of one name.
    close(it->second);
    m_fds.erase(it);
}

void UnitClaims::releaseAllBut(const std::string &keep, const std::string &keepToo)
{
    for (auto it = m_fds.begin(); it != m_fds.end();) {
        if (it->first == keep || it->first == keepToo) {
            ++it;
            continue;
        }
        close(it->second);
        it = m_fds.erase(it);
    }
}
