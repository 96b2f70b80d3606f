/* --version of the command-line tools: answered before any other argument
 * is looked at, as `NAME VERSION` (the release of the whole project). */
#ifndef KITE_TOOLVERSION_H
#define KITE_TOOLVERSION_H

#include <stdio.h>
#include <string.h>

/* 1 when the arguments (up to a "--") ask for the version, after printing it. */
static inline int kite_tool_version(int argc, char **argv, const char *name)
{
    int i;

    for (i = 1; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", name, KITE_VERSION);
            return 1;
        }
    }
    return 0;
}

#endif
