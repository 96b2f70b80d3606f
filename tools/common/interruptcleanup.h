// What a command leaves behind when it is interrupted: the temporary files
// it staged and the folders it created are removed on SIGINT, SIGTERM and
// SIGHUP, and the program then ends by that signal as it would have
// without the handler.
#pragma once

#include <QByteArray>

#include <signal.h>

namespace interruptcleanup {

// Installs the handlers; once, first thing in main.
void install();
// What the handlers do before the program ends by the signal, for a
// program whose own handlers decide when it ends (async-signal-safe).
void removeStaged();

// A file to remove if the program is interrupted: name relative to the
// folder descriptor dirfd (AT_FDCWD for a path), which must stay open
// until the file is forgotten. Returns a handle for forget().
void *addFile(int dirfd, const QByteArray &name);
// A folder the command created, removed (when empty) after the files.
void *addFolder(const QByteArray &path);
// The file was renamed into place or removed: no longer the handler's.
void forget(void *handle);

// Holds the three signals back while a group of renames runs, so that an
// interrupt leaves either all of them done or none begun.
class Held
{
public:
    Held();
    ~Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;

private:
    sigset_t m_old;
};

} // namespace interruptcleanup
