// Send/reply round trip on the desktop bus between two processes, against a
// plain Unix-socket ping-pong of the same frame size, measured alternately in
// the same run so both see the same machine load.
//
//   bench_bus_roundtrip [round trips (20000)] [payload bytes (0 and 256)]
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bus.h"
#include "platform/bus_frame.h"

namespace {

using kora::Hwnd;
using kora::bus::Bus;
using kora::bus::Message;
using Clock = std::chrono::steady_clock;

// Message numbers the bus peer sees: kQuit ends its loop once it has replied, and kEcho only gets
// the usual reply.
constexpr uint32_t kQuit = 1;
constexpr uint32_t kEcho = 2;

// Loops over short reads until size bytes have arrived; false at end of stream or on error, with
// part of the data possibly already consumed.
bool readExactly(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Loops over short writes; false on error or when write() returns 0, as readExactly does.
bool writeExactly(int fd, const void* data, std::size_t size) {
    auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The bus peer: one window that answers every send, until told to quit.
[[noreturn]] void runBusPeer(const std::string& desktop, int handleOut) {
    Bus bus(desktop);
    bool quit = false;
    // Every send gets the payload size plus one as its result, so the sender can check that the
    // payload arrived whole: an empty send returns 1, a 256-byte one 257.
    Hwnd window = bus.createWindow([&](Message& m) -> int64_t {
        if (m.msg == kQuit) quit = true;
        return static_cast<int64_t>(m.payloadSize()) + 1;
    });
    // The parent needs this handle to address its sends, and waits on the pipe for it.
    writeExactly(handleOut, &window, sizeof window);
    while (!quit) bus.runOnce(-1);
    ::_exit(0);
}

// The plain peer: reads a frame, writes it back.
[[noreturn]] void runPlainPeer(int fd, std::size_t frameSize) {
    std::vector<char> frame(frameSize);
    while (readExactly(fd, frame.data(), frame.size()) &&
           writeExactly(fd, frame.data(), frame.size())) {
    }
    ::_exit(0);
}

// Moves only the middle element into place; with an even count, such as 4 samples, it takes index
// 2, the upper of the two middle values. Samples must not be empty.
double medianMicros(std::vector<double>& samples) {
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2),
                     samples.end());
    return samples[samples.size() / 2];
}

template <typename F>
double timeMicros(F&& roundTrip) {
    auto start = Clock::now();
    roundTrip();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool measure(int count, std::size_t payloadSize) {
    char pattern[] = "/tmp/kora-bench-XXXXXX";
    // The fresh directory serves as the desktop that both Bus instances share.
    std::string desktop = ::mkdtemp(pattern);
    int handlePipe[2];
    int plain[2];
    if (::pipe(handlePipe) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, plain) != 0) return false;
    // The plain frame is as large as a bus frame of this payload, so both transports move the same
    // bytes.
    std::size_t frameSize = kora::bus::wire::kHeaderSize + payloadSize;

    pid_t busPeer = ::fork();
    if (busPeer == 0) runBusPeer(desktop, handlePipe[1]);
    pid_t plainPeer = ::fork();
    if (plainPeer == 0) {
        ::close(plain[0]);
        runPlainPeer(plain[1], frameSize);
    }
    ::close(plain[1]);

    Hwnd peer = 0;
    // Blocks until the bus peer has created its window; a closed pipe or a zero handle means it
    // has none.
    if (!readExactly(handlePipe[0], &peer, sizeof peer) || peer == 0) return false;
    Bus bus(desktop);
    Hwnd own = bus.createWindow([](Message&) { return 0; });
    std::vector<char> buffer(payloadSize, 'x');
    std::vector<char> plainFrame(frameSize, 'y');
    bool failed = false;
    auto busRoundTrip = [&] {
        int64_t result = payloadSize
                             ? bus.sendBuffer(own, peer, kEcho, 0, buffer.data(), buffer.size())
                             : bus.send(own, peer, kEcho, 0, 0);
        // A wrong result is only recorded; timing goes on, and the failure is reported after
        // cleanup.
        failed |= result != static_cast<int64_t>(payloadSize) + 1;
    };
    auto plainRoundTrip = [&] {
        failed |= !writeExactly(plain[0], plainFrame.data(), plainFrame.size()) ||
                  !readExactly(plain[0], plainFrame.data(), plainFrame.size());
    };

    // Warm-up results are discarded.
    for (int i = 0; i < 1000; ++i) {  // warm up caches, connections, scheduler
        busRoundTrip();
        plainRoundTrip();
    }
    std::vector<double> busTimes, plainTimes;
    busTimes.reserve(static_cast<std::size_t>(count));
    plainTimes.reserve(static_cast<std::size_t>(count));
    // Bus and plain trips alternate within each iteration, so any drift in machine load reaches
    // both series alike.
    for (int i = 0; i < count; ++i) {
        busTimes.push_back(timeMicros(busRoundTrip));
        plainTimes.push_back(timeMicros(plainRoundTrip));
    }

    // The bus peer ends on kQuit, and closing plain[0] gives the plain peer end of stream, so both
    // waitpid calls return.
    bus.send(own, peer, kQuit, 0, 0);
    ::close(plain[0]);
    ::waitpid(busPeer, nullptr, 0);
    ::waitpid(plainPeer, nullptr, 0);
    ::close(handlePipe[0]);
    ::close(handlePipe[1]);
    ::rmdir(desktop.c_str());
    if (failed) {
        std::fprintf(stderr, "a round trip failed\n");
        return false;
    }

    double busMedian = medianMicros(busTimes);
    double plainMedian = medianMicros(plainTimes);
    std::printf("payload %zu B (frame %zu B), %d round trips each:\n", payloadSize, frameSize,
                count);
    std::printf("  bus send/reply        median %8.2f us\n", busMedian);
    std::printf("  plain socket ping-pong median %8.2f us\n", plainMedian);
    // Above 1 means the bus is slower; the target is only printed, not enforced.
    std::printf("  ratio %.2f (target <= 1.30)\n", busMedian / plainMedian);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, which falls back to the default.
    int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (count < 1) count = 20000;
    std::vector<std::size_t> sizes = {0, 256};
    if (argc > 2) sizes = {static_cast<std::size_t>(std::atoi(argv[2]))};
    for (std::size_t size : sizes)
        if (!measure(count, size)) return 1;
    return 0;
}
