// Reader speed for large LUT files, side by side with OpenColorIO's reader
// when it is available.
#include "benchutil.h"
#include "lutreader.h"

#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <random>
#include <vector>

#ifdef KITE_HAVE_OCIO
#include <OpenColorIO/OpenColorIO.h>
namespace OCIO = OCIO_NAMESPACE;
#endif

namespace {

// Red runs fastest and blue slowest, the order of .cube files. The grid needs n of at least 2,
// since positions are divided by n - 1.
void writeCube(const QString &path, int n)
{
    FILE *f = fopen(path.toUtf8().constData(), "w");
    // Seeding with the grid size makes repeated runs of the same build write the same file.
    std::mt19937 gen{uint32_t(n)};
    std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
    fprintf(f, "TITLE \"bench\"\n# generated\nLUT_3D_SIZE %d\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n\n", n);
    for (int b = 0; b < n; ++b)
        for (int g = 0; g < n; ++g)
            for (int r = 0; r < n; ++r) {
                const float d = float(n - 1);
                // At n = 65, index 32 gives 32 / 64 = 0.5 before the noise. The clamp matters at
                // the ends, where noise could push 0 or 1 out of the range by up to 0.002.
                fprintf(f, "%.6f %.6f %.6f\n", std::clamp(r / d + noise(gen), 0.0f, 1.0f),
                        std::clamp(g / d + noise(gen), 0.0f, 1.0f), std::clamp(b / d + noise(gen), 0.0f, 1.0f));
            }
    fclose(f);
}

// Blue runs fastest here, the reverse of writeCube. The values carry no noise, so each entry
// repeats the mesh codes of its own position. Needs n of at least 2.
void write3dl(const QString &path, int n)
{
    // Mesh line with 12-bit steps, as Flame writes it, then 12-bit codes.
    FILE *f = fopen(path.toUtf8().constData(), "w");
    // Integer division truncates: for n = 65 the codes run 0, 63, 127 and so on up to exactly
    // 4095. The last one is followed by a newline instead of a space, which ends the mesh line.
    for (int i = 0; i < n; ++i)
        fprintf(f, "%d%c", i * 4095 / (n - 1), i + 1 < n ? ' ' : '\n');
    for (int r = 0; r < n; ++r)
        for (int g = 0; g < n; ++g)
            for (int b = 0; b < n; ++b)
                fprintf(f, "%d %d %d\n", r * 4095 / (n - 1), g * 4095 / (n - 1), b * 4095 / (n - 1));
    fclose(f);
}

// Reports only whether the file loaded; the table, its size and the reader's messages are dropped.
bool ours(const QString &path)
{
    // Allocated on the first call and kept, so later calls neither pay for the buffer nor add it
    // to their peak.
    static std::vector<uint8_t> out(kLutOutputCapacity);
    uint8_t n = 0;
    int bytes = 0;
    return loadLutFile(path, 17, n, bytes, out.data(), [](const QString &) {});
}

#ifdef KITE_HAVE_OCIO
bool theirs(const QString &path)
{
    // A fresh configuration and empty caches: the file is read every time.
    OCIO::ClearAllCaches();
    // CreateRaw returns a read-only configuration; the copy is what allows the cache flags to be
    // set.
    OCIO::ConfigRcPtr config = OCIO::Config::CreateRaw()->createEditableCopy();
    config->setProcessorCacheFlags(OCIO::PROCESSOR_CACHE_OFF);
    OCIO::FileTransformRcPtr transform = OCIO::FileTransform::Create();
    transform->setSrc(path.toUtf8().constData());
    transform->setInterpolation(OCIO::INTERP_LINEAR);
    // Creating the transform only stores the path. Asking for the processor is what makes the
    // library load the file, so this call is the work being timed.
    return bool(config->getProcessor(transform));
}
#endif

} // namespace

int main()
{
    // Large buffers go back to the system when freed, so that the resident
    // high-water mark shows each run's own peak.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // Setting these values also turns off glibc's own adjustment, which would raise the thresholds
    // after a large block is freed.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    QTemporaryDir dir;
    struct Case {
        const char *name;
        QString path;
        // How many times faster than OpenColorIO our reader should be for this file.
        double goal;
    } cases[] = {
        {"65^3 .cube", dir.filePath(QStringLiteral("b65.cube")), 10},
        {"129^3 .cube", dir.filePath(QStringLiteral("b129.cube")), 10},
        {"65^3 .3dl", dir.filePath(QStringLiteral("b65.3dl")), 20},
    };
    writeCube(cases[0].path, 65);
    writeCube(cases[1].path, 129);
    write3dl(cases[2].path, 65);

    // Becomes 1 when OpenColorIO refuses a file. A ratio below the goal is only printed and leaves
    // the exit code alone.
    int status = 0;
    for (const Case &c : cases) {
        // This first load also allocates the static output buffer in ours(), before anything is
        // measured.
        if (!ours(c.path)) {
            printf("%s: our reader refused the file\n", c.name);
            return 1;
        }
        // 129^3 is about 2.15 million points against 275 thousand for 65^3, nearly eight times the
        // work, so fewer runs are enough.
        const int runs = c.path.contains(QLatin1String("129")) ? 3 : 7;
        const long mineKiB = bench::peakExtraKiB([&] { ours(c.path); });
#ifdef KITE_HAVE_OCIO
        if (!theirs(c.path)) {
            printf("%s: OpenColorIO refused the file\n", c.name);
            // The other files are still compared, whereas a refusal by our own reader ends the
            // program.
            status = 1;
            continue;
        }
        const long otherKiB = bench::peakExtraKiB([&] { theirs(c.path); });
        // Rounds alternate between the two readers so that both meet the
        // same machine load; the median round decides.
        std::vector<double> mine, other, ratios;
        for (int round = 0; round < 5; ++round) {
            mine.push_back(bench::time(runs, [&] { ours(c.path); }).median);
            other.push_back(bench::time(runs, [&] { theirs(c.path); }).median);
            // Taken within one round, before sorting: 120 ms against 10 ms gives 12.
            ratios.push_back(other.back() / mine.back());
        }
        // Each list is sorted by itself, so equal indexes no longer belong to the same round. The
        // printed ratio is the median of the ratios and may differ from the quotient of the two
        // printed medians.
        std::sort(mine.begin(), mine.end());
        std::sort(other.begin(), other.end());
        std::sort(ratios.begin(), ratios.end());
        const double ratio = ratios[ratios.size() / 2];
        printf("%-12s ours   median %8.2f ms  peak +%ld KiB\n", c.name, mine[mine.size() / 2], mineKiB);
        printf("%-12s OCIO   median %8.2f ms  peak +%ld KiB\n", c.name, other[other.size() / 2], otherKiB);
        printf("%-12s ratio  %.1fx faster (goal %.0fx) %s\n", c.name, ratio, c.goal, ratio >= c.goal ? "ok" : "BELOW GOAL");
#else
        (void)status;
        // With no second reader there are no rounds to alternate, so one series of 21 runs (9 for
        // the large file) takes their place.
        const bench::Timing mine = bench::time(runs * 3, [&] { ours(c.path); });
        printf("%-12s ours   median %8.2f ms  peak +%ld KiB\n", c.name, mine.median, mineKiB);
        printf("%-12s OpenColorIO not found at build time: no comparison\n", c.name);
#endif
    }
    return status;
}
