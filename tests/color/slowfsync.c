/* Preloaded into a tool under test: its first fsync marks a file and then
 * waits for a signal, so that the test can interrupt it while an output is
 * staged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int fsync(int fd)
{
    const char *marker = getenv("KITE_SLOW_FSYNC_MARKER");
    if (marker) {
        int m = open(marker, O_CREAT | O_WRONLY, 0644);
        if (m >= 0)
            close(m);
        for (;;)
            pause();
    }
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return real(fd);
}
