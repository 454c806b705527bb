// bench_floor_tally: the floor for the tally path. One thread reads a PROBEL
// router's pty in chunks and, for each 6-byte tally message (FF 03 M D S K),
// makes one synchronous send of the revertive text to NEXUS and takes its
// reply over a Unix socket: one read() per burst, one send() and one recv()
// per message, nothing allocated or formatted. What the driver does per
// tally, and nothing else. bench_floor_tally_c (tally_floor.c) is the same in
// plain C.
//
//   bench_floor_tally <com path> <desktop dir> <device>
#include <fcntl.h>
#include <termios.h>

#include "bench/floor/floor_wire.h"

namespace {

constexpr uint32_t kRegister = 2193;
constexpr uint32_t kPollReply = 2187;
constexpr std::size_t kMessage = 6;

void readTallies(const floorwire::Waiting& port, floorwire::SendLink& nexus, uint32_t self,
                 uint32_t to, int device) {
    uint8_t held[8192];
    std::size_t count = 0;
    char text[32];
    for (;;) {
        port.untilReadable();
        const ssize_t n = ::read(port.fd(), held + count, sizeof held - count);
        if (n <= 0) return;
        count += static_cast<std::size_t>(n);
        std::size_t at = 0;
        while (count - at >= kMessage) {
            const uint8_t* m = held + at;
            if (m[0] != 0xFF || m[1] != 0x03) {
                ++at;
                continue;
            }
            const int dest = ((m[2] >> 4) & 7) * 128 + m[3] + 1;
            const int source = (m[2] & 7) * 128 + m[4] + 1;
            const std::size_t length = floorwire::revertiveText(text, device, dest, source);
            nexus.send(self, to, kPollReply, 0, 0, text, length);
            at += kMessage;
        }
        std::memmove(held, held + at, count - at);
        count -= at;
    }
}

}  // namespace

int main(int argc, char** argv) {
    floorwire::Wait wait = floorwire::Wait::kEpoll;
    if ((argc != 4 && argc != 5) || (argc == 5 && !floorwire::parseWait(argv[4], wait))) {
        std::fprintf(stderr, "usage: %s <com path> <desktop dir> <device> [recv|epoll]\n", argv[0]);
        return 2;
    }
    const int port = ::open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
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
    floorwire::SendLink nexus(floorwire::windowPath(desktop, nexusWindow), wait);
    // Not a listening window: nothing is sent to the floor.
    const uint32_t self = 0xf1000000u | (static_cast<uint32_t>(::getpid()) & 0xffffffu);
    nexus.send(self, nexusWindow, kRegister, self, device, "", 0);
    const floorwire::Waiting line(port, wait);
    readTallies(line, nexus, self, nexusWindow, device);
    return 0;
}
