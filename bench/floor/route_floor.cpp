// bench_floor_route: the floor for the route path. A window on the desktop
// bus that takes a route text ("RC <device> <source> <dest> ..."), replies,
// and sends the revertive text back to NEXUS synchronously. What the driver
// does per route, and nothing else.
//
//   bench_floor_route <desktop dir> <device> <nexus window, hex>
#include <sys/epoll.h>

#include <vector>

#include "bench/floor/floor_wire.h"

namespace {

constexpr uint32_t kRegister = 2193;
constexpr uint32_t kPollReply = 2187;
constexpr uint32_t kCommand = 2189;

int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    sockaddr_un a = floorwire::address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <desktop dir> <device> <nexus window>\n", argv[0]);
        return 2;
    }
    const std::string desktop = argv[1];
    const int device = std::atoi(argv[2]);
    const auto nexusWindow = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 16));
    const uint32_t self = 0xf2000000u | (static_cast<uint32_t>(::getpid()) & 0xffffffu);
    const std::string ownPath = floorwire::windowPath(desktop, self);
    int listener = listenAt(ownPath);
    int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &e);

    floorwire::SendLink nexus(floorwire::windowPath(desktop, nexusWindow));
    nexus.send(self, nexusWindow, kRegister, self, device, "", 0);

    for (;;) {
        epoll_event ready;
        if (::epoll_wait(epoll, &ready, 1, -1) != 1) continue;
        if (ready.data.fd == listener) {
            epoll_event c{};
            c.events = EPOLLIN;
            c.data.fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.data.fd, &c);
            continue;
        }
        const int fd = ready.data.fd;
        uint8_t head[floorwire::kHeader];
        std::vector<uint8_t> payload;
        floorwire::Frame f;
        if (floorwire::readExactly(fd, head, sizeof head)) {
            f = floorwire::decode(head);
            payload.resize(f.length + 1);
        }
        if (payload.empty() || !floorwire::readExactly(fd, payload.data(), f.length)) {
            ::close(fd);
            continue;
        }
        payload[f.length] = 0;
        int dev = 0, source = 0, dest = 0;
        const bool route =
            f.msg == kCommand && std::sscanf(reinterpret_cast<char*>(payload.data()), "RC %d %d %d",
                                             &dev, &source, &dest) == 3;
        floorwire::Frame reply = f;
        reply.kind = floorwire::kReply;
        reply.from = f.to;
        reply.to = f.from;
        reply.lParam = route ? 1 : 0;
        floorwire::writeFrame(fd, reply, payload.data());
        if (!route) continue;
        char text[64];
        int length = std::snprintf(text, sizeof text, "RR %03d %03d %03d", device, dest, source);
        nexus.send(self, nexusWindow, kPollReply, 0, 0, text, static_cast<std::size_t>(length) + 1);
    }
}
