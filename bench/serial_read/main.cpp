// bench_serial_read: floods bytes into a pseudo-terminal that the serial
// library has open as COM 1, and measures what reaches the owner: bytes per
// second, the read() and poll() calls per byte, the notifications, and the
// latency of short messages.
//
//   bench_serial_read [--bytes N] [--chunk C] [--owner-read K] [--pings P]
//
// The owner behaves like the driver: its loop waits in poll() on an eventfd
// that posts from other threads write (as the program's host does); on a
// WM_COMMNOTIFY it calls comRead for K bytes at a time (1 = the driver's
// receive dispatcher) until a read gives 0, then comGetStatus. The flood
// keeps at most 12000 bytes in flight, so that the 16384-byte ring never
// overflows and every byte is checked.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "serial/serial_port_p.h"

using namespace kora::serial;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::size_t bytes = 8 * 1024 * 1024;
    std::size_t chunk = 256;
    std::size_t ownerRead = 1;
    int pings = 500;
};

// The owner's event loop, reduced to its descriptors and "a notification is
// waiting". A post from another thread writes the eventfd once per batch; a
// post on the loop's own thread needs no wake-up.
class OwnerLoop {
  public:
    OwnerLoop()
        : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), owner_(std::this_thread::get_id()) {}
    ~OwnerLoop() { ::close(wakeFd_); }

    void post() {
        posted_.fetch_add(1, std::memory_order_relaxed);
        if (std::this_thread::get_id() == owner_) {
            localPost_ = true;
            return;
        }
        if (!crossPending_.exchange(true)) {
            const std::uint64_t one = 1;
            if (::write(wakeFd_, &one, sizeof one) < 0) std::perror("eventfd write");
        }
    }

    // Turns the loop until a notification is waiting; false on time-out.
    bool wait(std::chrono::milliseconds timeout) {
        while (!localPost_) {
            pollfd p{wakeFd_, POLLIN, 0};
            ++polls_;
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
            std::uint64_t count = 0;
            if (::read(wakeFd_, &count, sizeof count) > 0) {
                crossPending_ = false;
                localPost_ = true;
            }
        }
        localPost_ = false;
        return true;
    }
    std::uint64_t posted() const { return posted_.load(); }
    std::uint64_t polls() const { return polls_; }

  private:
    int wakeFd_;
    std::thread::id owner_;
    std::atomic<bool> crossPending_{false};
    std::atomic<std::uint64_t> posted_{0};
    bool localPost_ = false;
    std::uint64_t polls_ = 0;
};

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            std::perror("write");
            std::exit(1);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const long v = std::atol(argv[i + 1]);
        if (a == "--bytes")
            opt.bytes = static_cast<std::size_t>(v);
        else if (a == "--chunk")
            opt.chunk = static_cast<std::size_t>(std::max(1L, v));
        else if (a == "--owner-read")
            opt.ownerRead = static_cast<std::size_t>(std::clamp(v, 1L, 65535L));
        else if (a == "--pings")
            opt.pings = static_cast<int>(v);
        else {
            std::fprintf(stderr, "usage: %s [--bytes N] [--chunk C] [--owner-read K] [--pings P]\n",
                         argv[0]);
            return 2;
        }
    }

    // A pty as COM 1 in a private KC_COMDIR.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    char slave[128];
    ::ptsname_r(master, slave, sizeof slave);
    const int keepSlave = ::open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    char dirTemplate[] = "/tmp/kora-bench-serial-XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (dir == nullptr || keepSlave < 0) {
        std::perror("setup");
        return 1;
    }
    const std::string link = std::string(dir) + "/com1";
    if (::symlink(slave, link.c_str()) != 0) {
        std::perror("symlink");
        return 1;
    }

    OwnerLoop wake;
    SerialOptions so;
    so.comDir = dir;
    so.post = [&](WindowHandle, unsigned, std::uintptr_t, std::intptr_t) { wake.post(); };
    int status = 0;
    {
        SerialLibrary lib(so);
        const std::int32_t port = lib.comOpenPort(1, 115200, 8, ONESTOPBIT, NOPARITY);
        if (port != 0) {
            std::fprintf(stderr, "comOpenPort gave %d\n", port);
            return 1;
        }
        lib.comSetNotify(port, 1, 1);
        std::vector<std::uint8_t> buf(opt.ownerRead);

        // --- Flood.
        std::atomic<std::size_t> received{0};
        std::atomic<bool> mismatch{false};
        std::thread writer([&] {
            std::vector<std::uint8_t> block(opt.chunk);
            std::size_t sent = 0;
            while (sent < opt.bytes) {
                while (sent - received.load() > 12000) std::this_thread::yield();
                const std::size_t n = std::min(opt.chunk, opt.bytes - sent);
                for (std::size_t i = 0; i < n; ++i)
                    block[i] = static_cast<std::uint8_t>((sent + i) * 131);
                writeAll(master, block.data(), n);
                sent += n;
            }
        });
        const auto t0 = Clock::now();
        std::uint64_t ownerReads = 0;
        while (received.load() < opt.bytes) {
            if (!wake.wait(std::chrono::milliseconds(5000))) {
                std::fprintf(stderr, "no notification for 5 s at %zu bytes\n", received.load());
                status = 1;
                break;
            }
            for (;;) {
                const std::int32_t n =
                    lib.comRead(port, buf.data(), static_cast<std::uint16_t>(buf.size()));
                ++ownerReads;
                if (n <= 0) break;
                const std::size_t at = received.load();
                for (std::int32_t i = 0; i < n; ++i) {
                    if (buf[static_cast<std::size_t>(i)] !=
                        static_cast<std::uint8_t>((at + static_cast<std::size_t>(i)) * 131))
                        mismatch = true;
                }
                received += static_cast<std::size_t>(n);
            }
            lib.comGetStatus(port, nullptr);
        }
        const auto took = Clock::now() - t0;
        writer.join();
        const PortInfo info = lib.portInfo(port);
        const double secs = seconds(took);
        std::printf("flood: %zu bytes in %.3f s = %.1f MB/s, owner comRead of %zu bytes\n",
                    received.load(), secs, received.load() / secs / 1e6, opt.ownerRead);
        std::printf("  reader: %llu read() (%.5f per byte, %.1f bytes per read), %llu poll()\n",
                    static_cast<unsigned long long>(info.readCalls),
                    static_cast<double>(info.readCalls) / static_cast<double>(info.bytesRead),
                    static_cast<double>(info.bytesRead) /
                        static_cast<double>(std::max<std::uint64_t>(1, info.readCalls)),
                    static_cast<unsigned long long>(info.pollCalls));
        std::printf("  owner: %llu poll() turns\n", static_cast<unsigned long long>(wake.polls()));
        std::printf("  notifications: %llu, owner comRead calls: %llu, data %s\n",
                    static_cast<unsigned long long>(wake.posted()),
                    static_cast<unsigned long long>(ownerReads), mismatch ? "CORRUPT" : "intact");
        if (mismatch) status = 1;

        // --- Latency of short messages: write 8 bytes, wait until the owner has them.
        std::vector<double> lat;
        const std::uint8_t msg[8] = {0x10, 1, 2, 3, 4, 5, 6, 0x11};
        std::uint8_t in[8];
        for (int i = 0; i < opt.pings && status == 0; ++i) {
            const auto s = Clock::now();
            writeAll(master, msg, sizeof msg);
            std::size_t got = 0;
            while (got < sizeof msg) {
                if (!wake.wait(std::chrono::milliseconds(5000))) {
                    status = 1;
                    break;
                }
                std::int32_t n;
                while ((n = lib.comRead(port, in, static_cast<std::uint16_t>(sizeof in - got))) > 0)
                    got += static_cast<std::size_t>(n);
            }
            lat.push_back(seconds(Clock::now() - s) * 1e6);
        }
        if (!lat.empty()) {
            std::sort(lat.begin(), lat.end());
            std::printf(
                "latency of an 8-byte message to the owner: median %.0f us, p99 %.0f us, max %.0f "
                "us (%zu messages)\n",
                lat[lat.size() / 2], lat[lat.size() * 99 / 100], lat.back(), lat.size());
        }
        lib.comClosePort(port);
    }
    ::unlink(link.c_str());
    ::rmdir(dir);
    ::close(keepSlave);
    ::close(master);
    return status;
}
