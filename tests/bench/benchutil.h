#pragma once

// Small helpers shared by the benchmarks: timing and peak memory.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bench {

// Best and median wall time of a number of runs, in milliseconds.
struct Timing
{
    double best = 0;
    double median = 0;
};

inline Timing time(int runs, const std::function<void()> &fn)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms.front(), ms[ms.size() / 2]};
}

inline long statusKiB(const char *field)
{
    long value = -1;
    if (FILE *f = fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t n = strlen(field);
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, field, n) == 0 && line[n] == ':') {
                value = atol(line + n + 1);
                break;
            }
        }
        fclose(f);
    }
    return value;
}

// Peak memory one run of fn adds on top of what the process holds, in KiB:
// the resident high-water mark is reset first (Linux clear_refs 5).
inline long peakExtraKiB(const std::function<void()> &fn)
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
    const long before = statusKiB("VmRSS");
    fn();
    const long peak = statusKiB("VmHWM");
    return before < 0 || peak < 0 ? -1 : std::max(0L, peak - before);
}

} // namespace bench
