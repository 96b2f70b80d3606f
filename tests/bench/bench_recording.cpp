// What recording a run's USB traffic costs: the 4 MiB video processor image
// write of bench_comms_imagewrite to the emulated controller, without a
// recorder, with one (images as SHA-256, the default) and with one that
// keeps the image bytes; and, for the lines the recorder wrote, the cost of
// writing those same lines alone (one write(2) each, as the recorder does).
// The recorder's own cost per transfer is what remains beyond that.  Also
// the taps without a recorder against bare libusb calls.
#include "api_device.h"
#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "kemu.h"
#include "usbrecorder.h"

#include "kite_clock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

namespace {

double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

QByteArray image(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 7) % 251);
    return data;
}

class NoReport : public ImageWriteProgress {
public:
    void progress(qint64, qint64) override {}
    void eraseStarted(int, int) override {}
    int eraseFinished() override { return 0; }
    bool cancelled() override { return false; }
};

struct Write {
    double cpu = 0;
    std::vector<kemu::Bytes> sent;  // OUT transfers, in order
};

// One image write on a fresh emulated controller, optionally recorded.
Write writeImage(const QByteArray &data, const QString &recording, bool images)
{
    kemu::reset();
    auto device = kemu::makeApiDevice(123200042, 2);
    kemu::plug(device);
    std::unique_ptr<UsbRecorder> recorder;
    if (!recording.isEmpty()) {
        UsbRecorder::Options options;
        options.images = images;
        options.limitBytes = 1ull << 32;
        std::string error;
        recorder = UsbRecorder::start(recording.toStdString(), options, {}, &error);
        if (!recorder) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    }
    DeviceLink link;
    ApiCommands commands(link);
    if (!link.api_connect(true)) {
        std::fprintf(stderr, "no device\n");
        std::exit(1);
    }
    NoReport report;
    kemu::clearCalls();
    const double start = cpuSeconds();
    const int rc = commands.writeVideoProcessorImage(reinterpret_cast<const uint8_t *>(data.constData()), data.size(),
                                                     report);
    const double cpu = cpuSeconds() - start;
    link.api_close(true);
    if (rc != 0) {
        std::fprintf(stderr, "image write failed: %d\n", rc);
        std::exit(1);
    }
    return {cpu, device->outTransfers()};
}

// Writing the transfer lines of a recording anew, as plainly as it can be
// done: each line's text up to its bytes, the bytes in hex (or the SHA-256
// of the bytes sent, in hex), the end, one write(2) per line.  `sent` are
// the OUT transfers' bytes in order (what the SHA-256 lines stand for).
struct Line {
    long long t, ms;
    int unit, endpoint, length, rc, done;
    unsigned timeout;
    QByteArray bytes;
    bool hashed;
};

std::vector<Line> linesOf(const QString &recording, const std::vector<kemu::Bytes> &sent)
{
    std::vector<Line> out;
    QFile f(recording);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    size_t nextOut = 0;
    while (!f.atEnd()) {
        const QByteArray line = f.readLine();
        if (!line.contains("\"ep\""))
            continue;
        const bool isOut = line.contains("\"ep\":\"02\"");
        const int sha = line.indexOf("\"sha256\":\"");
        const int dataAt = sha >= 0 ? sha : line.indexOf("\"data\":\"");
        const int valueAt = line.indexOf(':', dataAt) + 2;
        if (dataAt < 0)
            continue;
        Line l;
        if (std::sscanf(line.constData(), "{\"t\":%lld,\"unit\":%d,\"ep\":\"%x\",\"len\":%d,\"timeout\":%u,\"rc\":%d,"
                        "\"done\":%d,\"ms\":%lld,", &l.t, &l.unit, &l.endpoint, &l.length, &l.timeout, &l.rc,
                        &l.done, &l.ms) != 8)
            continue;
        l.hashed = sha >= 0;
        if (isOut && nextOut < sent.size()) {
            const kemu::Bytes &b = sent[nextOut++];
            l.bytes = QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
        } else {
            l.bytes = QByteArray::fromHex(line.mid(valueAt, line.size() - valueAt - 3));
        }
        out.push_back(std::move(l));
    }
    return out;
}

double writeLines(const std::vector<Line> &lines, const QString &copy)
{
    static const char digits[] = "0123456789abcdef";
    const int fd = ::open(copy.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string text;
    const double start = cpuSeconds();
    for (const Line &l : lines) {
        // The line's times come from the clock, as the recorder's do.
        const long long t = kite_clock_now_ms();
        const long long ms = kite_clock_now_ms() - t;
        char head[192];
        const int headLength = std::snprintf(head, sizeof head,
            "{\"t\":%lld,\"unit\":%d,\"ep\":\"%02x\",\"len\":%d,\"timeout\":%u,\"rc\":%d,\"done\":%d,\"ms\":%lld,%s",
            l.t + t * 0, l.unit, unsigned(l.endpoint), l.length, l.timeout, l.rc, l.done, l.ms + ms,
            l.hashed ? "\"sha256\":\"" : "\"data\":\"");
        text.assign(head, size_t(std::max(0, headLength)));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(l.bytes.constData());
        size_t n = size_t(l.bytes.size());
        unsigned char digest[SHA256_DIGEST_LENGTH];
        if (l.hashed) {
            SHA256(p, n, digest);
            p = digest;
            n = sizeof digest;
        }
        for (size_t i = 0; i < n; ++i) {
            text += digits[p[i] >> 4];
            text += digits[p[i] & 15];
        }
        text += "\"}\n";
        if (::write(fd, text.data(), text.size()) != ssize_t(text.size()))
            break;
    }
    const double cpu = cpuSeconds() - start;
    ::close(fd);
    return cpu;
}

// N 64-byte OUT transfers to the emulated controller, through the taps
// (no recorder installed) or straight to libusb.
double outTransfers(int n, bool tapped)
{
    kemu::reset();
    kemu::setRecordLimit(1024);  // the emulator's own record of the OUT transfers stays small
    kemu::plug(kemu::makeApiDevice(123200042, 2));
    libusb_init(nullptr);
    libusb_device_handle *h = libusb_open_device_with_vid_pid(nullptr, kite::ApiVendorId, kite::ApiProductId);
    libusb_claim_interface(h, kite::ApiInterface);
    unsigned char piece[64];
    std::fill(piece, piece + sizeof piece, 0x55);  // not a frame: the model ignores it
    int done = 0;
    const double start = cpuSeconds();
    for (int i = 0; i < n; ++i) {
        if (tapped)
            usbtap::bulkTransfer(h, kite::EndpointOut, piece, sizeof piece, &done, 1000);
        else
            libusb_bulk_transfer(h, kite::EndpointOut, piece, sizeof piece, &done, 1000);
    }
    const double cpu = cpuSeconds() - start;
    libusb_release_interface(h, kite::ApiInterface);
    libusb_close(h);
    libusb_exit(nullptr);
    return cpu;
}

template <class F>
double best(int runs, F fn)
{
    double b = 1e9;
    for (int i = 0; i < runs; ++i)
        b = std::min(b, fn());
    return b;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    const QByteArray data = image(4 * 1024 * 1024);
    const QString hashed = dir.filePath("hashed.jsonl"), bytes = dir.filePath("bytes.jsonl");
    const int runs = 9;

    // Interleaved rounds, the best of each: the machine's other load
    // touches every kind alike.
    std::vector<kemu::Bytes> sent = writeImage(data, hashed, false).sent;
    writeImage(data, bytes, true);
    const std::vector<Line> shaLineList = linesOf(hashed, sent), byteLineList = linesOf(bytes, sent);
    const long lines = long(shaLineList.size()), linesBytes = long(byteLineList.size());
    double plain = 1e9, withSha = 1e9, withBytes = 1e9, shaLines = 1e9, byteLines = 1e9;
    for (int round = 0; round < runs; ++round) {
        plain = std::min(plain, writeImage(data, QString(), false).cpu);
        withSha = std::min(withSha, writeImage(data, hashed, false).cpu);
        shaLines = std::min(shaLines, writeLines(shaLineList, dir.filePath("copy")));
        withBytes = std::min(withBytes, writeImage(data, bytes, true).cpu);
        byteLines = std::min(byteLines, writeLines(byteLineList, dir.filePath("copy")));
    }

    const int n = 200000;
    const double bare = best(runs, [&] { return outTransfers(n, false); });
    const double tapped = best(runs, [&] { return outTransfers(n, true); });

    auto us = [](double seconds, long count) { return seconds / double(count) * 1e6; };
    std::printf("4 MiB image write, %ld transfers recorded (best of %d, CPU):\n", lines, runs);
    std::printf("  not recording            %7.3f s  %6.2f us per transfer\n", plain, us(plain, lines));
    std::printf("  recording, images SHA-256 %6.3f s  %6.2f us per transfer (+%.2f us)\n", withSha,
                us(withSha, lines), us(withSha - plain, lines));
    std::printf("  recording, image bytes   %7.3f s  %6.2f us per transfer (+%.2f us)\n", withBytes,
                us(withBytes, linesBytes), us(withBytes - plain, linesBytes));
    std::printf("  the same lines made and written alone: %.2f us (SHA-256 lines), %.2f us (byte lines) per line\n",
                us(shaLines, lines), us(byteLines, linesBytes));
    const double extraSha = us(withSha - plain, lines), lineSha = us(shaLines, lines);
    const double extraBytes = us(withBytes - plain, linesBytes), lineBytes = us(byteLines, linesBytes);
    std::printf("  recording cost / cost of making and writing its line: %.2f (SHA-256 lines), %.2f (byte lines)\n",
                extraSha / lineSha, extraBytes / lineBytes);
    std::printf("  beyond the line: %+.2f us (SHA-256 lines), %+.2f us (byte lines) per transfer\n",
                extraSha - lineSha, extraBytes - lineBytes);
    std::printf("%d OUT transfers without a recorder: %.3f us through the taps, %.3f us straight to libusb "
                "(%+.3f us)\n",
                n, us(tapped, n), us(bare, n), us(tapped - bare, n));
    // A USB full-speed round trip takes at least a 1 ms frame: a microsecond
    // is a thousandth of it.
    const bool ok = extraSha - lineSha < 1.0 && extraBytes - lineBytes < 1.0 && us(tapped - bare, n) < 0.1;
    std::printf("budget 1 us per transfer beyond the line, 0.1 us for the taps alone: %s\n", ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}
