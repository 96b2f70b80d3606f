/*
 * Hands the command line and the standard streams to nvkite_info_run.
 */
#include "nvkite_info.h"

int main(int argc, char **argv)
{
    return nvkite_info_run(argc, argv, stdout, stderr);
}
