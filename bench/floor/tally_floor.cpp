// bench_floor_tally: the floor for the tally path. One reader thread reads a
// PROBEL router's pty in chunks and, for each 6-byte tally message (FF 03 M D
// S K), makes one synchronous send of the revertive text to NEXUS and waits
// for its reply over a Unix socket. What the driver does per tally, and
// nothing else.
//
//   bench_floor_tally <com path> <desktop dir> <device>
#include <fcntl.h>
#include <termios.h>

#include <thread>

#include "bench/floor/floor_wire.h"

namespace {

constexpr uint32_t kRegister = 2193;
constexpr uint32_t kPollReply = 2187;

void readTallies(int port, floorwire::SendLink& nexus, uint32_t self, uint32_t to, int device) {
    uint8_t ring[8192];
    std::size_t held = 0;
    for (;;) {
        ssize_t n = ::read(port, ring + held, sizeof ring - held);
        if (n <= 0) return;
        held += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (held - at >= 6) {
            if (ring[at] != 0xFF || ring[at + 1] != 0x03) {
                ++at;
                continue;
            }
            const uint8_t* m = ring + at;
            int dest = ((m[2] >> 4) & 7) * 128 + m[3] + 1;
            int source = (m[2] & 7) * 128 + m[4] + 1;
            char text[64];
            int length =
                std::snprintf(text, sizeof text, "RR %03d %03d %03d", device, dest, source);
            nexus.send(self, to, kPollReply, 0, 0, text, static_cast<std::size_t>(length) + 1);
            at += 6;
        }
        std::memmove(ring, ring + at, held - at);
        held -= at;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <com path> <desktop dir> <device>\n", argv[0]);
        return 2;
    }
    int port = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) {
        std::perror(argv[1]);
        return 1;
    }
    termios t{};
    if (::tcgetattr(port, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(port, TCSANOW, &t);
    }
    const std::string desktop = argv[2];
    const int device = std::atoi(argv[3]);
    const uint32_t nexusWindow = floorwire::readNexusHwnd(desktop);
    floorwire::SendLink nexus(floorwire::windowPath(desktop, nexusWindow));
    // Not a listening window: nothing is sent to the floor.
    const uint32_t self = 0xf1000000u | (static_cast<uint32_t>(::getpid()) & 0xffffffu);
    nexus.send(self, nexusWindow, kRegister, self, device, "", 0);
    std::thread reader(readTallies, port, std::ref(nexus), self, nexusWindow, device);
    reader.join();
    return 0;
}
