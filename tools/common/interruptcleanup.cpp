#include "interruptcleanup.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace interruptcleanup {

namespace {

// A list that only grows, so that the handler can walk it at any moment;
// a forgotten entry stays in it, inactive.
struct Node
{
    int dirfd;
    char *name;
    bool folder;
    std::atomic<bool> active{true};
    Node *next;
};

std::atomic<Node *> g_head{nullptr};

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void push(Node *node)
{
    node->next = g_head.load();
    while (!g_head.compare_exchange_weak(node->next, node)) {
    }
}

extern "C" void onSignal(int sig)
{
    removeStaged();
    signal(sig, SIG_DFL);
    raise(sig);
}

void *add(int dirfd, const QByteArray &name, bool folder)
{
    Node *node = new Node;
    node->dirfd = dirfd;
    node->name = strdup(name.constData());
    node->folder = folder;
    push(node);
    return node;
}

} // namespace

void removeStaged()
{
    // Files first, then folders newest first, so that inner ones go before
    // the folders that hold them.
    for (Node *n = g_head.load(); n; n = n->next) {
        if (!n->folder && n->active.load())
            unlinkat(n->dirfd, n->name, 0);
    }
    for (Node *n = g_head.load(); n; n = n->next) {
        if (n->folder && n->active.load())
            rmdir(n->name);
    }
}

void install()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals)
        sigaddset(&action.sa_mask, sig);
    for (int sig : kSignals) {
        // A signal the caller was told to ignore (nohup) stays ignored.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(sig, &action, nullptr);
    }
}

void *addFile(int dirfd, const QByteArray &name)
{
    return add(dirfd, name, false);
}

void *addFolder(const QByteArray &path)
{
    return add(AT_FDCWD, path, true);
}

void forget(void *handle)
{
    if (handle)
        static_cast<Node *>(handle)->active.store(false);
}

Held::Held()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &m_old);
}

Held::~Held()
{
    sigprocmask(SIG_SETMASK, &m_old, nullptr);
}

} // namespace interruptcleanup
