// A 4 MiB video processor image written to the emulated controller: the
// CPU time per 121-byte chunk and the number of USB transfers.  The same
// request/reply traffic made by a bare libusb loop gives the emulator's
// share, so the program's own cost is the difference.
#include "api_device.h"
#include "apicommands.h"
#include "apiprotocol.h"
#include "devicelink.h"
#include "kemu.h"

#include <QCoreApplication>

#include <cstdio>
#include <ctime>

namespace {

// CPU time used by the whole process, summed over its threads; time spent asleep or blocked is not
// in it. Only the difference of two readings means anything here.
double cpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The pattern repeats every 251 bytes: byte 0 is 7, byte 1 is 138. As 251 is prime, 121-byte
// chunks start at the same point of the pattern only every 251 chunks, so a lost or swapped
// neighbour shows in the byte comparison. The product is an int, which holds for the 4 MiB used
// here.
QByteArray image(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 131 + 7) % 251);
    return data;
}

// The same frames sent and answered with nothing but libusb calls.
double bareLoop(const QByteArray &data, int chunks)
{
    libusb_init(nullptr);
    libusb_device_handle *h = libusb_open_device_with_vid_pid(nullptr, kite::ApiVendorId, kite::ApiProductId);
    libusb_claim_interface(h, kite::ApiInterface);
    unsigned char frame[128];
    unsigned char in[1024];
    // The clock starts after opening and claiming, so only the frames and their replies are
    // charged to the loop.
    const double start = cpuSeconds();
    for (int c = 0; c < chunks; ++c) {
        // The last chunk is short: 34663 chunks of 121 bytes leave 81 of the 4194304.
        const int n = std::min(kite::ApiChunkSize, data.size() - c * kite::ApiChunkSize);
        frame[0] = 0x12;
        frame[1] = 0x34;
        frame[2] = kite::NV_API_CMD_VIDEO_PROCESSOR_UPGRADE_DATA;
        frame[3] = 0;
        frame[4] = uint8_t(n);
        memcpy(frame + 5, data.constData() + c * kite::ApiChunkSize, size_t(n));
        // Five bytes of header, n of data and these two zeros make n + 7, so a full chunk fills
        // the 128-byte frame exactly.
        frame[5 + n] = frame[6 + n] = 0;
        int done = 0;
        const int total = n + 7;
        // A full frame goes out as 64 + 64 bytes, the last one (88 bytes) as 64 + 24.
        for (int off = 0; off < total; off += 64)
            libusb_bulk_transfer(h, kite::EndpointOut, frame + off, std::min(64, total - off), &done, 2000);
        // A frame that ends on a full 64-byte packet needs an empty one after it to mark its end.
        if (total % 64 == 0)
            libusb_bulk_transfer(h, kite::EndpointOut, frame, 0, &done, 2000);
        // Each reply is read before the next frame goes out, which keeps the exchange in step.
        libusb_bulk_transfer(h, kite::EndpointIn, in, sizeof in, &done, 2000);
    }
    const double cpu = cpuSeconds() - start;
    libusb_release_interface(h, kite::ApiInterface);
    libusb_close(h);
    libusb_exit(nullptr);
    return cpu;
}

// The writer's reports, dropped.
class NoReport : public ImageWriteProgress {
public:
    void progress(qint64, qint64) override {}
    void eraseStarted(int, int) override {}
    int eraseFinished() override { return 0; }
    bool cancelled() override { return false; }
};

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QByteArray data = image(4 * 1024 * 1024);
    // Rounded up so that the short last chunk counts: (4194304 + 120) / 121 = 34664.
    const int chunks = (data.size() + kite::ApiChunkSize - 1) / kite::ApiChunkSize;

    auto device = kemu::makeApiDevice(123200042, 2);
    kemu::plug(device);
    DeviceLink link;
    ApiCommands commands(link);
    if (!link.api_connect(true)) {
        std::fprintf(stderr, "no device\n");
        return 1;
    }
    NoReport report;
    // Cleared after connecting, so that the traffic of the connection is not counted with the
    // image.
    device->clearRecords();
    kemu::clearCalls();

    const double start = cpuSeconds();
    const int rc = commands.writeVideoProcessorImage(reinterpret_cast<const uint8_t *>(data.constData()), data.size(), report);
    const double cpu = cpuSeconds() - start;
    // Calls and OUT transfers are copied now, because the records are cleared again before the
    // bare loop.
    const auto calls = kemu::calls();
    const size_t outTransfers = device->outTransfers().size();
    long transfers = 0;
    for (const kemu::UsbCall &c : calls)
        transfers += c.function == "libusb_bulk_transfer";
    // The sizes are compared first; memcmp then stays within both buffers.
    const bool exact = device->videoProcessorWrite.data.size() == size_t(data.size())
        && memcmp(device->videoProcessorWrite.data.data(), data.constData(), size_t(data.size())) == 0;
    // bareLoop opens the same device for itself, so the link gives it up first.
    link.api_close(true);

    device->clearRecords();
    kemu::clearCalls();
    const double bare = bareLoop(data, chunks);

    // Seconds to microseconds per chunk: 1 s over 34664 chunks is about 28.8 us.
    const double perChunk = cpu / chunks * 1e6;
    const double barePerChunk = bare / chunks * 1e6;
    std::printf("image write 4 MiB: result %d, byte-exact %s\n", rc, exact ? "yes" : "no");
    std::printf("chunks %d, bulk transfers %ld (OUT %zu, IN %ld)\n", chunks, transfers, outTransfers,
                transfers - long(outTransfers));
    std::printf("CPU per chunk: %.2f us with the emulator, %.2f us for a bare libusb loop, %.2f us the program's own\n",
                perChunk, barePerChunk, perChunk - barePerChunk);
    // The budget applies to the difference, which leaves out the cost the bare loop has too. A
    // failed or inexact write also prints "NOT met" and gives exit code 1.
    const bool ok = rc == 0 && exact && perChunk - barePerChunk < 50.0;
    std::printf("budget 50 us per chunk: %s\n", ok ? "met" : "NOT met");
    return ok ? 0 : 1;
}
