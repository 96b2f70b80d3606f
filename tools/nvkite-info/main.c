/*
 * Answers a version request itself, and leaves everything else to nvkite_info_run().
 */
#include "nvkite_info.h"
#include "toolversion.h"

int main(int argc, char **argv)
{
    if (kite_tool_version(argc, argv, "nvkite-info"))
        return 0;
    return nvkite_info_run(argc, argv, stdout, stderr);
}
