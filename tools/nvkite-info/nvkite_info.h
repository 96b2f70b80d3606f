/* nvkite-info: the command-line client of libnv_kite. */
#ifndef NVKITE_INFO_H
#define NVKITE_INFO_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs one command line; returns the exit status. */
int nvkite_info_run(int argc, char **argv, FILE *out, FILE *err);

#ifdef __cplusplus
}
#endif

#endif
