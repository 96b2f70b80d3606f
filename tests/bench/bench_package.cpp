// Package decoding cost against the bare OpenSSL decryption plus zlib
// inflation of the same bytes.
#include "benchutil.h"
#include "packagecontainer.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <malloc.h>
#include <cstring>
#include <random>

namespace {

// Building, openPackage and bare() all derive their key from this one value, so they must keep
// sharing it.
const QString kPass = QStringLiteral("benchpw");

// Firmware-like content: code-like runs, tables and some noise.
QByteArray image(int size, uint32_t seed)
{
    // Left uninitialised because the loop writes every byte.
    QByteArray b(size, Qt::Uninitialized);
    std::mt19937 gen(seed);
    for (int i = 0; i < size; ++i) {
        // The content changes every 4096 bytes in a cycle of four: noise, a run of 0xFF, then two
        // blocks of a pattern with noise in its lowest two bits. Offset 5000 is in block 1 and
        // gets 0xFF. This gives zlib both hard and easy stretches to inflate.
        const int block = (i >> 12) % 4;
        b[i] = block == 0 ? char(gen() & 0xFF) : block == 1 ? char(0xFF) : char((i * 13) ^ (i >> 7) ^ (gen() & 3));
    }
    return b;
}

// The same work done directly: EVP decryption, then one inflate call into
// a buffer of the known size.
bool bare(const QByteArray &file, int archiveSize, QByteArray &work, QByteArray &archive)
{
    unsigned char key[32], iv[16];
    const QByteArray pass = kPass.toUtf8();
    // One SHA-256 round without salt yields both key and IV. This has to agree with the digest and
    // key derivation buildPackage used, or the decryption gives garbage.
    EVP_BytesToKey(EVP_aes_256_cbc(), EVP_sha256(), nullptr, reinterpret_cast<const unsigned char *>(pass.constData()),
                   pass.size(), 1, key, iv);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The first 6 bytes of the file are not part of the encrypted data.
    const int payload = file.size() - 6;
    // EVP_DecryptUpdate may write up to one cipher block more than its input, hence the 16 spare
    // bytes.
    work.resize(payload + 16);
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(work.data()), &n1,
                      reinterpret_cast<const unsigned char *>(file.constData()) + 6, payload);
    // The final call checks and strips the padding; n1 + n2 is then the length of the compressed
    // stream.
    EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(work.data()) + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    archive.resize(archiveSize);
    uLongf length = uLongf(archiveSize);
    // length goes in as the room available and comes back as the bytes written. An archive larger
    // than archiveSize fails in uncompress, a smaller one in the comparison.
    return uncompress(reinterpret_cast<Bytef *>(archive.data()), &length,
                      reinterpret_cast<const Bytef *>(work.constData()), uLong(n1 + n2)) == Z_OK
           && int(length) == archiveSize;
}

} // namespace

int main()
{
    // Large buffers go back to the system when freed, so that the resident
    // high-water mark shows each run's own peak.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    // Setting these values also stops glibc from raising the thresholds by itself once large
    // blocks are freed.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    QList<PackageEntry> entries;
    // Together the four entries hold exactly 16 MiB.
    const int sizes[] = {12 << 20, 3 << 20, (1 << 20) - 4096, 4096};
    const char *names[] = {"fpga.bin", "fx3.img", "xmega.hex", "packageinfo.json"};
    int archiveSize = 0;
    for (int i = 0; i < 4; ++i) {
        PackageEntry e;
        e.name = QString::fromLatin1(names[i]);
        e.tag = uint16_t(i);
        e.data = image(sizes[i], uint32_t(i + 1));
        // An entry takes 11 bytes besides its name and data, so fpga.bin adds 11 + 8 + 12582912.
        // The total of 16777300 must be exact, as bare() rejects any other size.
        archiveSize += 11 + e.name.size() + e.data.size();
        entries.append(e);
    }
    QByteArray file;
    if (!buildPackage(kPass, entries, file, 1, 1, QStringLiteral("sha256"))) {
        printf("cannot build the package\n");
        return 1;
    }
    printf("archive %d bytes, package file %d bytes\n", archiveSize, file.size());

    QList<PackageEntry> opened;
    // Checked once before timing, since the timed calls ignore the result.
    if (!openPackage(kPass, file, opened, QStringLiteral("sha256")) || opened.size() != 4 || opened[0].data != entries[0].data) {
        printf("openPackage failed\n");
        return 1;
    }
    opened.clear();
    QByteArray work, archive;
    // An untimed run that confirms archiveSize and the decryption settings.
    if (!bare(file, archiveSize, work, archive)) {
        printf("bare decode failed\n");
        return 1;
    }

    // Rounds alternate between the two so that both meet the same machine
    // load; the median of the per-round ratios decides.
    std::vector<double> ours, base, ratios;
    for (int round = 0; round < 9; ++round) {
        base.push_back(bench::time(3, [&] {
            // Fresh buffers in each run make the bare decode pay for its allocations, as
            // openPackage does with a fresh list.
            QByteArray w, a;
            bare(file, archiveSize, w, a);
        }).median);
        ours.push_back(bench::time(3, [&] {
            QList<PackageEntry> out;
            openPackage(kPass, file, out, QStringLiteral("sha256"));
        }).median);
        // Above 1 means openPackage is slower: 23 ms against 20 ms is 1.15, just within the goal.
        ratios.push_back(ours.back() / base.back());
    }
    std::sort(ours.begin(), ours.end());
    std::sort(base.begin(), base.end());
    std::sort(ratios.begin(), ratios.end());
    // With nine rounds the middle index is 4. The lists were sorted separately, so ratio need not
    // equal o / b.
    const double o = ours[ours.size() / 2], b = base[base.size() / 2], ratio = ratios[ratios.size() / 2];
    const long oursKiB = bench::peakExtraKiB([&] {
        QList<PackageEntry> out;
        openPackage(kPass, file, out, QStringLiteral("sha256"));
    });
    const long baseKiB = bench::peakExtraKiB([&] {
        QByteArray w, a;
        bare(file, archiveSize, w, a);
    });
    printf("openPackage            median %7.2f ms  peak +%ld KiB\n", o, oursKiB);
    printf("decrypt + inflate      median %7.2f ms  peak +%ld KiB\n", b, baseKiB);
    printf("ratio %.3f (goal at most 1.15) %s\n", ratio, ratio <= 1.15 ? "ok" : "ABOVE GOAL");
    // Missing the goal is only printed; the exit code is 1 just for a package that cannot be built
    // or decoded.
    return 0;
}
